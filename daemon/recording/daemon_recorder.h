#pragma once

// The daemon's one recording service: whether the daemon records at all (its
// switch and the server's answer), the claims on the sources it records, one
// transcript recorder per source through the recorder host and the recording
// hub link (both made on first need), the end of each source, the session
// ends it posts, and the sources a previous daemon of the same name left.
// Per-source steps run under a gate keyed by the recording key; the
// finishing of one agent under a gate keyed by its id. Loop-only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/async/keyed_async_gate.h"
#include "core/async/spawn.h"
#include "core/config/binary_probe.h"
#include "core/config/config_root.h"
#include "core/control/recording_messages.h"
#include "core/logging/log.h"
#include "core/recording/recorder_claims.h"
#include "core/recording/watcher_paths.h"
#include "daemon/hub/recording_probe.h"
#include "daemon/recording/cli_hand_off.h"
#include "daemon/recording/recorded_source_list.h"
#include "daemon/recording/recorder_collaborators.h"
#include "recording/canonical/transcript_post.h"
#include "recording/input_log.h"
#include "recording/recorder_host.h"

namespace drav {

// The outcome of one claim try.
enum class ClaimOutcome { kContended = 0, kTaken = 1, kHeldByWatcher = 2, kDisabled = 3 };
std::string_view ClaimOutcomeName(ClaimOutcome outcome);

struct DaemonRecorderSettings {
  std::string daemon_name;
  // The switch "DRAV_DAEMON_RECORDING".
  bool record_hosted_claude = false;
  std::string server_url;
  ConfigRoot config_root;
  std::string state_directory;
  // The run that ends sessions, stamped on the ends it posts.
  SessionEndRun run;
  // Where "git" and "gh" are looked up.
  std::shared_ptr<const BinaryProbe> binaries;
};

struct DaemonRecorderParts {
  IRecorderLinkFactory* links = nullptr;
  IRecorderHousekeepingFactory* housekeeping = nullptr;
  ISessionEndPosting* session_ends = nullptr;
  CliHandOff* cli = nullptr;
  IRecordingWarmup* warmup = nullptr;
};

class DaemonRecorder final : public IRecorderHostOwner, public IRecordingRefusalListener {
 public:
  static constexpr std::chrono::seconds kClaimGateWait{1};
  static constexpr int kClaimTries = 4;
  static constexpr std::chrono::milliseconds kClaimRetry{50};
  static constexpr std::chrono::seconds kStopBound{5};
  static constexpr std::chrono::seconds kDisableBound{5};
  static constexpr std::chrono::seconds kProcessCheck{5};
  static constexpr std::chrono::seconds kAnswerWait{10};
  static constexpr std::chrono::seconds kRestoreRetry{1};
  static constexpr std::chrono::seconds kRestoreContention{65};
  static constexpr std::chrono::seconds kClaimantWait{15};
  static constexpr std::chrono::seconds kEndStep{5};
  static constexpr size_t kTranscriptSpoolCap = 8'388'608;
  static constexpr std::string_view kImportReason =
      "its daemon stopped before the final drain, and its agent did not come back";

  // Every reference and part outlives the recorder; `probe` is the control
  // connection's.
  DaemonRecorder(boost::asio::any_io_executor executor, DaemonRecorderSettings settings, const RecordingProbe& probe,
                 DaemonRecorderParts parts, TranscriptRoots roots, const Clock& time, Logger logger);
  ~DaemonRecorder() override;
  DaemonRecorder(const DaemonRecorder&) = delete;
  DaemonRecorder& operator=(const DaemonRecorder&) = delete;

  bool Enabled() const;
  bool Undecided() const;

  // Claims: before a launch, and the local clients' questions.
  boost::asio::awaitable<bool> ClaimAsync(RecordedSource source, CancelToken cancel);
  bool Holds(const std::string& key) const;
  bool HoldsFresh(const std::string& key) const;
  bool ReleaseClaim(const RecordedSource& source);

  // Recording.
  void StartForAgent(const RecordedSource& source);
  std::shared_ptr<InputLog> InputLogForNewProcess(const RecordedSource& source);
  boost::asio::awaitable<bool> TryRecordAsync(RecordedSource source, CancelToken cancel);
  void ObserveTranscript(RecordedSource source);
  boost::asio::awaitable<void> FinishAgentAsync(std::string agent_id, std::chrono::nanoseconds bound);
  boost::asio::awaitable<bool> FinishAsync(std::string key, CancelToken cancel, bool for_hook);
  boost::asio::awaitable<RecordingDisable> DisableSessionAsync(std::string session_id, CancelToken cancel);
  boost::asio::awaitable<bool> FinishForHookAsync(std::string key, std::optional<ProcessIncarnation> process,
                                                  CancelToken cancel);

  // After a restart.
  boost::asio::awaitable<void> RestoreAsync(const IRecordingScope& scope, CancelToken cancel);
  void SettleRestoredAsync(std::shared_ptr<const IAgentsRunning> running);

  // Shutdown: StopAsync, then DisposeAsync.
  boost::asio::awaitable<void> StopAsync(const IRecordingsKeptAtShutdown& kept, CancelToken cancel);
  boost::asio::awaitable<void> DisposeAsync();

  // The server said it does not record: every source is finished or let go.
  void SaidNo() override;

  // Newline bytes of the file; 0 when it cannot be read.
  static int32_t CompleteLines(const std::string& path);

  // For the control socket's checks.
  static bool HasExited(const ProcessIncarnation& process) { return process.HasExited(); }
  bool HostCreated() const { return host_ != nullptr; }

 private:
  struct Tracked;
  using Entry = std::shared_ptr<Tracked>;
  class KeyLog;
  class NoBeat;

  // IRecorderHostOwner.
  OwnedRecorderContext ContextFor(const RecordingSource& source, RecorderBeat& attempt_beat) override;
  std::shared_ptr<IRowStamper> StamperFor(const RecordingSource& source) override;
  void OnAttemptEnded(const RecorderAttemptEnded& ended) override;
  bool KeepsClaimOffline(const RecordingSource& source) override;

  RecorderHost& Host();
  Entry Find(const std::string& key) const;
  bool IsCurrent(const Entry& entry) const;
  bool MayFinish(const Entry& entry) const;
  bool IsDisabled(const RecordedSource& source) const;
  bool Acceptable(const RecordedSource& source, bool check_path) const;
  void LogKey(const std::string& key, const std::string& message) const;
  void LogFailure(const LogMessage& message, const std::string& key, const std::string& what) const;

  // Claims.
  boost::asio::awaitable<Entry> TakeAsync(RecordedSource source, CancelToken cancel);
  boost::asio::awaitable<std::pair<ClaimOutcome, bool>> TakeOnceAsync(const RecordedSource& source);
  boost::asio::awaitable<void> LetGoOfOwnClaimAsync(std::string key, CancelToken cancel);
  void Forget(const Entry& entry);
  Entry Track(RecordedSource source);

  // Recording.
  bool Start(const Entry& entry);
  void WatchProcesses();
  boost::asio::awaitable<void> WatchProcessesAsync(CancelToken cancel);
  void FinishExitedProcesses();
  void FinishQuietly(std::string key);
  boost::asio::awaitable<void> FinishQuietlyAsync(std::string key, CancelToken cancel);
  boost::asio::awaitable<void> MoveAsync(Entry entry, RecordedSource next);
  boost::asio::awaitable<void> FinishUnderGateAsync(std::string agent_id);
  boost::asio::awaitable<RecordingDisable> SettledAsync(std::string session_id, CancelToken cancel);
  boost::asio::awaitable<void> ForgetDisabledAsync(RecordedSource source, CancelToken cancel);
  void DiscardSpool(const std::string& session_id) const;

  // Ends.
  boost::asio::awaitable<void> SettleAsync(Entry entry, bool lost_claim);
  void EndExited(const Entry& entry, const ProcessIncarnation& process);
  std::optional<ProcessIncarnation> LiveClaimant(const RecordedSource& source,
                                                 const std::optional<ProcessIncarnation>& exited) const;
  bool TryFollowClaimant(const Entry& entry, const ProcessIncarnation& process);
  boost::asio::awaitable<void> FollowAsync(Entry entry, ProcessIncarnation claimant);
  void FollowLocked(const Entry& entry, const ProcessIncarnation& claimant);
  boost::asio::awaitable<void> EndSessionAsync(Entry entry);
  boost::asio::awaitable<bool> DecideEndAsync(Entry entry);
  boost::asio::awaitable<bool> PostEndAsync(Entry entry);
  void SettleEndRecord(const RecordedSource& source);

  // Restore.
  boost::asio::awaitable<std::optional<bool>> ServerRecordsAsync(CancelToken cancel);
  boost::asio::awaitable<void> RestoreOnAnswerAsync(const IRecordingScope& scope, CancelToken stop);
  boost::asio::awaitable<void> RestoreLeftAsync(std::vector<RecordedSource> left, bool server_records,
                                                const IRecordingScope& scope, CancelToken cancel);
  boost::asio::awaitable<void> RestoreOneAsync(RecordedSource source, CancelToken cancel);
  boost::asio::awaitable<void> LetGoAsync(RecordedSource source, const IRecordingScope& scope, CancelToken cancel);
  boost::asio::awaitable<void> SettleLetGoAsync(RecordedSource source, bool may_import,
                                                std::shared_ptr<const IAgentsRunning> running);
  void MarkForImport(const RecordedSource& source);
  boost::asio::awaitable<void> LetEverySourceGoAsync();
  bool IsRunning(const RecordedSource& source, const IAgentsRunning& running) const;

  boost::asio::any_io_executor executor_;
  DaemonRecorderSettings settings_;
  const RecordingProbe& probe_;
  DaemonRecorderParts parts_;
  TranscriptRoots roots_;
  RecorderServer server_;
  const Clock& time_;
  Logger logger_;
  WatcherPaths paths_;
  RecorderClaims claims_;
  RecordedSourceList sources_;
  InputLogs input_logs_;
  KeyedAsyncGate claim_gate_;
  KeyedAsyncGate finish_gate_;
  std::map<std::string, Entry> tracked_;
  // Moves in progress, by the agent id (else the recording key).
  std::multimap<std::string, Completion<Done>> moves_;
  std::deque<std::pair<RecordedSource, bool>> let_go_;
  std::shared_ptr<const IAgentsRunning> settle_argument_;
  TaskScope background_;
  std::unique_ptr<IRecorderLink> link_;
  std::unique_ptr<RecorderHost> host_;
  bool stopping_ = false;
  bool disposed_ = false;
  bool watching_ = false;
};

}  // namespace drav
