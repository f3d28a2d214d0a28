#pragma once

// The daemon's one recording service: whether the daemon records at all (its
// switch and the server's answer), the claims on the sources it records
// before a launch and for the local clients, one transcript recorder per
// source through the recorder host and the recording hub link, the moves of
// a transcript and the shutdown. The tracked sources keep the entries and
// their claims, which SourceClaims answers for; a RecorderHosting makes the
// host and the link on first need; a SessionDisabling stops what a person
// disabled; the session ends settle each source once its recording ended;
// the restore picks up what a previous daemon of the same name left. Per-source steps
// run under the tracked sources' gate; the finishing of one agent under a
// gate keyed by its id. Loop-only.

#include <chrono>
#include <cstdint>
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
#include "core/base/shared.h"
#include "core/config/binary_probe.h"
#include "core/config/config_root.h"
#include "core/control/recording_messages.h"
#include "core/logging/log.h"
#include "daemon/hub/recording_probe.h"
#include "daemon/recording/cli_hand_off.h"
#include "daemon/recording/recorder_collaborators.h"
#include "daemon/recording/recorder_hosting.h"
#include "daemon/recording/recorder_restore.h"
#include "daemon/recording/recorder_session_ends.h"
#include "daemon/recording/session_disabling.h"
#include "daemon/recording/source_claims.h"
#include "daemon/recording/tracked_sources.h"
#include "recording/canonical/transcript_post.h"
#include "recording/input_log.h"
#include "recording/recorder_host.h"

namespace drav {

struct DaemonRecorderSettings {
  std::string daemon_name;
  // The switch "DRAV_DAEMON_RECORDING".
  bool record_hosted_claude = false;
  std::string server_url;
  ConfigRoot config_root;
  std::string state_directory;
  // The run that ends sessions, stamped on the ends it posts.
  SessionEndRun run;
  // How long an ended session waits for a process to take it on.
  std::chrono::nanoseconds claimant_wait = RecorderSessionEnds::kClaimantWait;
};

// What the recorder builds on and calls; each outlives the recorder.
struct DaemonRecorderParts {
  IRecorderLinkFactory& links;
  IRecorderHousekeepingFactory& housekeeping;
  ISessionEndPosting& session_ends;
  CliHandOff& cli;
  IRecordingWarmup& warmup;
  // Where "git" and "gh" are looked up.
  const BinaryProbe& binaries;
  // What the vendors' drain steps read beside their transcripts.
  const VendorReadingInputs& vendor_inputs;
  // The atomic writer's calls every claim, record, spool and numbering file
  // of the recorder is written through.
  AtomicWriteCalls& writes;
};

class DaemonRecorder final : public IRecordingSteps, public IRecordingRefusalListener {
 public:
  static constexpr std::chrono::seconds kStopBound{5};
  static constexpr size_t kTranscriptSpoolCap = RecorderRestore::kTranscriptSpoolCap;

  // Every reference and part outlives the recorder; `probe` is the control
  // connection's.
  DaemonRecorder(boost::asio::any_io_executor executor, DaemonRecorderSettings settings, const RecordingProbe& probe,
                 DaemonRecorderParts parts, TranscriptRoots roots, const Clock& time, Logger logger);
  ~DaemonRecorder() override;
  DaemonRecorder(const DaemonRecorder&) = delete;
  DaemonRecorder& operator=(const DaemonRecorder&) = delete;

  bool Enabled() const;
  bool Undecided() const;
  // Why nothing is recorded while not `Enabled`, as a refusal reads it.
  std::string_view OffReason() const;

  // Claims: before a launch, and the local clients' questions.
  SourceClaims& Claims() { return claims_; }
  SessionDisabling& Disabling() { return disabling_; }

  // Recording.
  void StartForAgent(const RecordedSource& source);
  std::shared_ptr<InputLog> InputLogForNewProcess(const RecordedSource& source);
  boost::asio::awaitable<bool> TryRecordAsync(RecordedSource source, CancelToken cancel);
  void ObserveTranscript(RecordedSource source);
  boost::asio::awaitable<void> FinishAgentAsync(std::string agent_id, std::chrono::nanoseconds bound);
  boost::asio::awaitable<bool> FinishAsync(std::string key, CancelToken cancel, bool for_hook) override;
  boost::asio::awaitable<bool> FinishForHookAsync(std::string key, std::optional<ProcessIncarnation> process,
                                                  CancelToken cancel);

  // After a restart.
  boost::asio::awaitable<void> RestoreAsync(const IRecordingScope& scope, CancelToken cancel);
  void SettleRestoredAsync(Shared<const IAgentsRunning> running);

  // Shutdown: StopAsync, then DisposeAsync.
  boost::asio::awaitable<void> StopAsync(const IRecordingsKeptAtShutdown& kept, CancelToken cancel);
  boost::asio::awaitable<void> DisposeAsync();

  // The server said it does not record: every source is finished or let go.
  void SaidNo() override;

  // Newline bytes of the file; 0 when it cannot be read.
  static int32_t CompleteLines(const std::string& path);

  // For the control socket's checks.
  static bool HasExited(const ProcessIncarnation& process) { return process.HasExited(); }
  bool HostCreated() const { return hosting_.Made(); }

 private:
  using Entry = TrackedSources::Entry;

  // IRecordingSteps.
  bool Stopping() const override { return stopping_; }
  bool Start(const Entry& entry) override;
  void FinishQuietly(std::string key) override;
  boost::asio::awaitable<void> EndRunAsync(std::string key, CancelToken cancel) override;
  void Silence(const std::string& session_id) override;
  boost::asio::awaitable<void> ForgetDisabledAsync(RecordedSource source, CancelToken cancel) override;

  boost::asio::awaitable<void> FinishQuietlyAsync(std::string key, CancelToken cancel);
  boost::asio::awaitable<void> MoveAsync(Entry entry, RecordedSource next);
  boost::asio::awaitable<void> FinishUnderGateAsync(std::string agent_id);
  boost::asio::awaitable<void> LetEverySourceGoAsync();

  boost::asio::any_io_executor executor_;
  DaemonRecorderSettings settings_;
  const RecordingProbe& probe_;
  DaemonRecorderParts parts_;
  TranscriptRoots roots_;
  const Clock& time_;
  Logger logger_;
  TrackedSources sources_;
  SourceClaims claims_;
  InputLogs input_logs_;
  KeyedAsyncGate finish_gate_;
  // Moves in progress, by the agent id (else the recording key).
  std::multimap<std::string, Completion<Done>> moves_;
  TaskScope background_;
  RecorderSessionEnds ends_;
  RecorderRestore restore_;
  RecorderHosting hosting_;
  SessionDisabling disabling_;
  bool stopping_ = false;
  bool disposed_ = false;
};

}  // namespace drav
