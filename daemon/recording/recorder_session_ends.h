#pragma once

// How the recording of each tracked source ends: the settling once its last
// attempt ended, the watch for terminal processes that have exited, the
// following of a session that runs on in another process (its live claimant
// in the agent session notes), and the session end this daemon posts when
// the terminal process of a main transcript exited and no claimant came
// within the wait. It relies on the tracked sources for the entries and
// their gate, on the recorder for starting and finishing recordings, and on
// the session-end records of the watcher folder so that one process posts
// each end. Loop-only; its work runs in the recorder's background.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/config/config_root.h"
#include "core/logging/log.h"
#include "daemon/recording/recorder_collaborators.h"
#include "daemon/recording/tracked_sources.h"
#include "recording/input_log.h"
#include "recording/recorder_attempt.h"

namespace drav {

// What the ends ask of the recorder that runs the recordings.
class IRecordingSteps {
 public:
  virtual ~IRecordingSteps() = default;
  // The recorder is shutting down: nothing new starts.
  virtual bool Stopping() const = 0;
  // Starts recording a tracked source; false (the entry forgotten) when it
  // could not start.
  virtual bool Start(const TrackedSources::Entry& entry) = 0;
  // Finishes the source's recording in the background; a failure is logged.
  virtual void FinishQuietly(std::string key) = 0;
  virtual boost::asio::awaitable<bool> FinishAsync(std::string key, CancelToken cancel, bool for_hook) = 0;
  // Ends the source's run in the recorder host, when there is one.
  virtual boost::asio::awaitable<void> EndRunAsync(std::string key, CancelToken cancel) = 0;
  // Tells the server in the background that the session is not recorded
  // any more (once the recording hub link exists).
  virtual void Silence(const std::string& session_id) = 0;
  // The session was disabled: the source's claim, listing and spool go.
  virtual boost::asio::awaitable<void> ForgetDisabledAsync(RecordedSource source, CancelToken cancel) = 0;
};

class RecorderSessionEnds {
 public:
  static constexpr std::chrono::seconds kProcessCheck{5};
  static constexpr std::chrono::seconds kClaimantWait{15};
  static constexpr std::chrono::seconds kEndStep{5};

  // Every reference outlives the object; `background` is the recorder's.
  // An ended session waits `claimant_wait` for a process to take it on
  // before its end is decided.
  RecorderSessionEnds(TrackedSources& sources, IRecordingSteps& steps, TaskScope& background, InputLogs& input_logs,
                      ISessionEndPosting& posting, SessionEndRun run, std::chrono::nanoseconds claimant_wait,
                      ConfigRoot config_root, const Clock& time, AtomicWriteCalls& writes, Logger logger);

  // How an attempt ended, as the recorder host tells it.
  void OnAttemptEnded(const RecorderAttemptEnded& ended);
  // Starts the process-exit watch once.
  void WatchProcesses();
  // The terminal process exited: the recording finishes, the end follows.
  void EndExited(const TrackedSources::Entry& entry, const ProcessIncarnation& process);
  // The session runs on in a live claimant: the entry follows it.
  bool TryFollowClaimant(const TrackedSources::Entry& entry, const ProcessIncarnation& process);
  boost::asio::awaitable<bool> FinishForHookAsync(std::string key, std::optional<ProcessIncarnation> process,
                                                  CancelToken cancel);

 private:
  boost::asio::awaitable<void> WatchProcessesAsync(CancelToken cancel);
  void FinishExitedProcesses();
  boost::asio::awaitable<void> SettleAsync(TrackedSources::Entry entry, bool lost_claim);
  std::optional<ProcessIncarnation> LiveClaimant(const RecordedSource& source,
                                                 const std::optional<ProcessIncarnation>& exited) const;
  void SettleEndRecord(const RecordedSource& source);
  boost::asio::awaitable<void> FollowAsync(TrackedSources::Entry entry, ProcessIncarnation claimant);
  void FollowLocked(const TrackedSources::Entry& entry, const ProcessIncarnation& claimant);
  boost::asio::awaitable<void> EndSessionAsync(TrackedSources::Entry entry);
  boost::asio::awaitable<bool> DecideEndAsync(TrackedSources::Entry entry);
  boost::asio::awaitable<bool> PostEndAsync(TrackedSources::Entry entry);

  TrackedSources& sources_;
  IRecordingSteps& steps_;
  TaskScope& background_;
  InputLogs& input_logs_;
  ISessionEndPosting& posting_;
  SessionEndRun run_;
  std::chrono::nanoseconds claimant_wait_;
  ConfigRoot config_root_;
  const Clock& time_;
  AtomicWriteCalls& writes_;
  Logger logger_;
  bool watching_ = false;
};

}  // namespace drav
