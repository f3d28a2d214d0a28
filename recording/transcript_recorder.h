#pragma once

// Records one transcript file of one session: tails it from the line cursor
// the server acknowledged, redacts each line, holds a main transcript's
// first lines back until the session has a real turn, sends the rest over
// the recorder transport in acknowledged batches, decides when an idle
// session has ended, and at the end drains once more and spills what the
// server did not take to the transcript spool.
//
// Loop code: every method runs on the recorders' loop; redaction and file
// reads go to the shared pool. A recorder lives in a shared_ptr; the
// transport's handlers and background title work hold it. Dispose() only
// cancels. Itself it keeps the source's life: the subscription, the run
// loop, the idle end and the finish. Whether it still holds its source is a
// RecorderClaimCheck it owns, its connect and re-registration a
// RecorderConnection, its drain passes and shutdown spill a RecorderDrain,
// its titles a RecorderTitleWork, the checks that end its run a
// RecorderEndChecks.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/harness/watch_ack_cursor.h"
#include "core/recording/recorder_claims.h"
#include "core/recording/transcript_renumbering.h"
#include "core/recording/transcript_spool.h"
#include "core/recording/watch_state.h"
#include "recording/held_line_redaction.h"
#include "recording/recorder_beats.h"
#include "recording/recorder_claim_check.h"
#include "recording/recorder_connection.h"
#include "recording/recorder_drain.h"
#include "recording/recorder_end_checks.h"
#include "recording/recorder_housekeeping.h"
#include "recording/recorder_title_work.h"
#include "recording/recorder_transport.h"
#include "recording/recording_source.h"
#include "recording/redaction/held_line_store.h"
#include "recording/rewritable_transcript.h"
#include "recording/row_stamper.h"
#include "recording/transcript_reader.h"

namespace drav {

// How a recorder's run ended, as far as its owner reports it.
struct RecorderOutcome {
  // The server asked this source to stop (also when told by the host).
  bool server_stop_requested = false;
  bool ended_idle = false;
  bool ended_on_shutdown = false;
  // Lines the server did not take and the spool did not keep either.
  bool left_lines = false;
};

class TranscriptRecorder final : public std::enable_shared_from_this<TranscriptRecorder>,
                                 private IRecorderTransportEvents {
 public:
  static constexpr std::chrono::seconds kHeartbeatSlice = RecorderDrain::kHeartbeatSlice;
  static constexpr std::chrono::seconds kDrainOnceConnectBound{30};
  static constexpr std::chrono::seconds kDrainCompleteBound{5};
  static constexpr std::chrono::seconds kSpillBudget{4};
  static constexpr std::chrono::seconds kLeastSpillRedaction = RecorderDrain::kLeastSpillRedaction;
  static constexpr std::chrono::seconds kDisconnectedWait{5};
  static constexpr std::chrono::seconds kTickWait{1};
  static constexpr std::chrono::seconds kRepoRetry{60};
  static constexpr size_t kSpoolCapBytes = RecorderDrain::kSpoolCapBytes;
  static constexpr size_t kReadSliceBytes = RecorderDrain::kReadSliceBytes;

  // Every reference outlives the recorder; `claims` may be null (the claim
  // is then never checked); `stamper` is none when the rows go unstamped.
  // `executor` is the recorders' loop.
  static std::shared_ptr<TranscriptRecorder> Create(RecordingSource source, IRecorderTransport& transport,
                                                    std::optional<std::reference_wrapper<IRowStamper>> stamper,
                                                    const Clock& time, RecorderContext context,
                                                    const RecorderClaims* claims, IRecorderOwner& owner,
                                                    boost::asio::any_io_executor executor,
                                                    std::shared_ptr<void> keep_alive = nullptr);
  ~TranscriptRecorder() override;
  TranscriptRecorder(const TranscriptRecorder&) = delete;
  TranscriptRecorder& operator=(const TranscriptRecorder&) = delete;

  // The run loop; ends with its failure, or normally once stopped.
  boost::asio::awaitable<Result<void>> RunAsync(CancelToken cancel);
  // Connect and final drain without a run loop.
  boost::asio::awaitable<Result<void>> DrainOnceAsync(CancelToken cancel);
  // The final drain and shutdown spill.
  boost::asio::awaitable<Result<void>> FinishAsync(CancelToken cancel);
  // Another attempt takes the source over: unsubscribes and cancels.
  void Supersede();
  void Dispose();
  void RetireAckCursor();

  // The server asked this source to stop (also when told by the host).
  void RequestServerStop();

  bool Connected() const { return connected_; }
  CancelToken Stopping() const { return stop_.Token(); }
  const RecorderOutcome& Outcome() const { return outcome_; }
  const RecorderClaimCheck& Claim() const { return claim_; }
  RecorderConnection& Connection() { return connection_; }
  const WatchState& State() const { return state_; }
  const std::string& TranscriptPath() const { return transcript_path_; }
  const RecordingSource& Source() const { return source_; }

  // One gated drain pass (the run loop's tick and the final drain use it).
  boost::asio::awaitable<std::vector<std::string>> DrainNewLinesGatedAsync(bool final, CancelToken cancel);

 private:
  TranscriptRecorder(RecordingSource source, IRecorderTransport& transport,
                     std::optional<std::reference_wrapper<IRowStamper>> stamper, const Clock& time,
                     RecorderContext context, const RecorderClaims* claims, IRecorderOwner& owner,
                     boost::asio::any_io_executor executor);

  // IRecorderTransportEvents
  void OnStopRequested(const std::string& key, const std::string& reason) override;
  void OnReconnected() override;

  void Subscribe();
  void Unsubscribe();
  void Beat();
  bool Main() const { return !source_.agent_id.has_value(); }
  void FollowMovedTranscript();
  boost::asio::awaitable<Result<void>> RunLoopAsync();
  boost::asio::awaitable<Result<void>> TickAsync(bool& leave);

  boost::asio::awaitable<Result<void>> ConnectAndSeedAsync(CancelToken cancel,
                                                           std::optional<std::chrono::nanoseconds> bound);
  boost::asio::awaitable<void> OnReconnectedAsync();

  // Ending.
  void ReleaseHeldBuffer();

  // What the references below live in, when the caller hands it over.
  std::shared_ptr<void> keep_alive_;
  RecordingSource source_;
  IRecorderTransport& transport_;
  const std::optional<std::reference_wrapper<IRowStamper>> stamper_;
  const Clock& time_;
  RecorderContext context_;
  IRecorderOwner& owner_;
  boost::asio::any_io_executor executor_;
  GuardedRecorderLog log_;
  ConfigRoot root_;

  WatchAckCursor ack_cursor_;
  OnceLog parse_log_;
  ThrottledBeat beat_throttle_;
  CancelSource stop_;
  CancelSource background_;
  WatchState state_;
  std::string transcript_path_;
  RecorderClaimCheck claim_;
  RecorderTitleWork titles_;
  RecorderDrain drain_;
  RecorderConnection connection_;
  RecorderEndChecks end_checks_;

  std::optional<Clock::SteadyTime> stop_requested_at_;
  CancelRegistration stop_time_registration_;
  RecorderOutcome outcome_;
  bool subscribed_ = false;
  bool transcript_seen_ = false;
  bool connected_ = false;
};

}  // namespace drav
