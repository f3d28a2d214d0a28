#pragma once

// What the daemon recorder does with the sources a previous daemon of the
// same name left in the list of recorded sources: once the server said
// whether it records (within a wait, else when it answers), each is claimed
// and recorded again, or let go of; once the agents are known, a restored
// source whose agent no longer runs is finished, and a let-go source that
// may have lines the server never got is marked for import. It relies on the
// tracked sources for the entries, claims and gate, on the recorder for
// starting and finishing recordings, on the session ends for a terminal
// process that exited meanwhile, and on the profile's capture scope. Its
// late work runs in the recorder's background. Loop-only.

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/base/shared.h"
#include "core/logging/log.h"
#include "daemon/hub/recording_probe.h"
#include "daemon/recording/recorder_collaborators.h"
#include "daemon/recording/recorder_session_ends.h"
#include "daemon/recording/tracked_sources.h"
#include "recording/input_log.h"

namespace drav {

// Where the recorder's transcript spool is: the server's partition of the
// configuration root's spool.
struct RecorderSpoolPlace {
  ConfigRoot config_root;
  std::string server_url;
  // What the spool's markers are written through.
  AtomicWriteCalls& writes;
};

class RecorderRestore {
 public:
  static constexpr std::chrono::seconds kAnswerWait{10};
  static constexpr std::chrono::seconds kRestoreRetry{1};
  static constexpr std::chrono::seconds kRestoreContention{65};
  static constexpr size_t kTranscriptSpoolCap = 8'388'608;
  static constexpr std::string_view kImportReason =
      "its daemon stopped before the final drain, and its agent did not come back";

  // Every reference outlives the object; `probe` is the control
  // connection's, `background` the recorder's. `records` is the switch
  // "DRAV_DAEMON_RECORDING".
  RecorderRestore(TrackedSources& sources, IRecordingSteps& steps, RecorderSessionEnds& ends, TaskScope& background,
                  InputLogs& input_logs, const RecordingProbe& probe, bool records, RecorderSpoolPlace spool,
                  const Clock& time, Logger logger);

  boost::asio::awaitable<void> RestoreAsync(const IRecordingScope& scope, CancelToken cancel);
  // Once the agents are known (again after a late restore).
  void SettleRestoredAsync(Shared<const IAgentsRunning> running);

 private:
  boost::asio::awaitable<std::optional<bool>> ServerRecordsAsync(CancelToken cancel);
  boost::asio::awaitable<void> RestoreOnAnswerAsync(const IRecordingScope& scope, CancelToken stop);
  boost::asio::awaitable<void> RestoreLeftAsync(std::vector<RecordedSource> left, bool server_records,
                                                const IRecordingScope& scope, CancelToken cancel);
  boost::asio::awaitable<void> RestoreOneAsync(RecordedSource source, CancelToken cancel);
  boost::asio::awaitable<void> LetGoAsync(RecordedSource source, const IRecordingScope& scope, CancelToken cancel);
  boost::asio::awaitable<void> SettleLetGoAsync(RecordedSource source, bool may_import,
                                                Shared<const IAgentsRunning> running);
  void MarkForImport(const RecordedSource& source);
  static bool IsRunning(const RecordedSource& source, const IAgentsRunning& running);

  TrackedSources& sources_;
  IRecordingSteps& steps_;
  RecorderSessionEnds& ends_;
  TaskScope& background_;
  InputLogs& input_logs_;
  const RecordingProbe& probe_;
  bool records_;
  RecorderSpoolPlace spool_;
  const Clock& time_;
  Logger logger_;
  std::deque<std::pair<RecordedSource, bool>> let_go_;
  // The agents last settled against; none until they are first known.
  std::optional<Shared<const IAgentsRunning>> settle_argument_;
};

}  // namespace drav
