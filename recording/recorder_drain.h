#pragma once

// The reading and sending half of one transcript recorder: each drain pass
// reads the lines past the cursor (through the rewritable-transcript check),
// redacts them on the pool (a line that runs out of time is held back with
// everything after it), feeds the session's line observers and title work,
// holds a main transcript's lines until a real turn, and sends the rest as
// canonical batches while the route takes them, else raw. At the end it
// spills to the transcript spool what the server did not take, or marks the
// session for import. Passes are serialised by one gate, which a
// re-registration takes too.
//
// Loop code, owned by its recorder: every reference it is built with is the
// recorder's and outlives it; the transcript path follows a moved
// transcript. A pass's caller keeps the recorder alive across it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/async_gate.h"
#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/config/config_root.h"
#include "core/harness/watch_ack_cursor.h"
#include "core/recording/transcript_renumbering.h"
#include "core/recording/transcript_spool.h"
#include "core/recording/watch_state.h"
#include "recording/held_line_redaction.h"
#include "recording/recorder_beats.h"
#include "recording/recorder_canonical_route.h"
#include "recording/recorder_owner.h"
#include "recording/recorder_title_work.h"
#include "recording/recorder_transport.h"
#include "recording/recording_source.h"
#include "recording/redaction/held_line_store.h"
#include "recording/redaction/transcript_capture.h"
#include "recording/rewritable_transcript.h"
#include "recording/row_stamper.h"
#include "recording/transcript_batch_buffer.h"
#include "recording/transcript_reader.h"
#include "recording/vendor_drain_steps.h"

namespace drav {

// Whether the repository payload differs from the one last sent (none is
// never a change).
bool RepoPayloadChanged(const std::optional<RepositoryPayload>& current,
                        const std::optional<RepositoryPayload>& last_sent);

// The recorder's parts a drain works with; each outlives the drain.
struct RecorderDrainParts {
  const RecordingSource& source;
  const std::string& transcript_path;
  WatchState& state;
  IRecorderTransport& transport;
  // None: the rows go unstamped.
  const std::optional<std::reference_wrapper<IRowStamper>> stamper;
  const Clock& time;
  const RecorderContext& context;
  GuardedRecorderLog& log;
  const ConfigRoot& root;
  WatchAckCursor& ack_cursor;
  ThrottledBeat& beat_throttle;
  OnceLog& parse_log;
  RecorderTitleWork& titles;
  IRecorderClaim& claim;
  IRecorderOwner& owner;
  // Cancelled to end the recorder's run.
  CancelSource& stop;
};

class RecorderDrain {
 public:
  static constexpr std::chrono::seconds kHeartbeatSlice{5};
  static constexpr std::chrono::seconds kLeastSpillRedaction{1};
  static constexpr size_t kSpoolCapBytes = TranscriptSpool::kDefaultCapBytes;
  // One pass reads at most about this much of the unsent backlog; a drain
  // takes slice after slice until it reaches the end, so memory stays a few
  // MiB whatever the backlog.
  static constexpr size_t kReadSliceBytes = size_t{4} << 20;

  explicit RecorderDrain(RecorderDrainParts parts);
  RecorderDrain(const RecorderDrain&) = delete;
  RecorderDrain& operator=(const RecorderDrain&) = delete;

  // One gated pass; the lines it redacted. `keep_alive` is the recorder.
  boost::asio::awaitable<std::vector<std::string>> DrainGatedAsync(bool final, CancelToken cancel,
                                                                   std::shared_ptr<void> keep_alive);
  // Spills the lines from `from_line` on to the spool at shutdown within
  // `budget` of redaction; none when there was nothing to spill.
  boost::asio::awaitable<std::optional<TranscriptAppendResult>> SpoolUndeliveredTailAsync(
      int32_t from_line, std::chrono::nanoseconds budget, CancelToken cancel);
  void MarkForImport(const std::string& reason);
  // Writes the acknowledged line of a main transcript for its vendor's
  // hooks, when the vendor's steps publish it.
  void PublishAckedLines();
  // The transcript lies under the vendor's known folders and is a regular
  // file of this user (checked before every read); logged once when not.
  bool TranscriptAllowed(const std::string& path);

  // The gate every pass and a re-registration hold.
  AsyncGate& Gate() { return gate_; }
  RecorderCanonicalRoute& Route() { return route_; }
  HeldLineRedaction& HeldLines() { return held_lines_; }
  // What the source's vendor adds to the recording.
  VendorDrainSteps& Steps() { return *steps_; }

 private:
  bool Main() const { return !parts_.source.agent_id.has_value(); }
  void Beat();
  boost::asio::awaitable<bool> EnterGateAsync(CancelToken cancel);
  boost::asio::awaitable<std::vector<std::string>> DrainAndSendAsync(bool final, CancelToken cancel,
                                                                     const std::shared_ptr<void>& keep_alive);
  // One pass's lines: as read (viewing `storage`) and as redacted, with
  // their numbers, and where the cursor goes once they are taken.
  struct DrainPass {
    std::vector<std::shared_ptr<const void>> storage;
    std::vector<std::string_view> raw;
    std::vector<int32_t> numbers;
    std::vector<std::string> redacted;
    std::vector<int32_t> redacted_numbers;
    int32_t next_position = 0;
    int32_t new_cursor = 0;
  };
  // The steps of one pass, in order: the read (none when the pass stops),
  // the redaction, the observers, the hold on a main transcript's first
  // lines (true: the pass ends there), and the send.
  boost::asio::awaitable<std::optional<NewTranscriptLines>> ReadPassAsync(bool final, CancelToken cancel);
  boost::asio::awaitable<DrainPass> RedactPassAsync(NewTranscriptLines lines);
  void ObservePass(DrainPass& pass);
  bool HoldsBack(const DrainPass& pass, const std::shared_ptr<void>& keep_alive);
  boost::asio::awaitable<std::vector<std::string>> SendPassAsync(DrainPass& pass, bool final, CancelToken cancel);
  // The send's parts: the canonical route's replay of the lines before the
  // cursor, the chunked send, and the bookkeeping of a batch taken.
  boost::asio::awaitable<void> ReplayForCanonicalAsync(int32_t cursor, bool final, CancelToken cancel);
  boost::asio::awaitable<Result<std::optional<ChunkedSend>>> SendBatchAsync(const TranscriptBatch& batch,
                                                                            const std::optional<LineStamps>& stamps,
                                                                            int32_t cursor, CancelToken cancel);
  void BatchTaken(const DrainPass& pass, const TranscriptBatch& batch, const ChunkedSend& sent,
                  const std::optional<RepositoryPayload>& repository,
                  const std::optional<std::vector<ObservedCommit>>& pending_commits);
  boost::asio::awaitable<Result<NewTranscriptLines>> ReadFromAsync(int32_t line, bool final, CancelToken cancel);
  // The shutdown tail's steps: the read (none when the transcript kept being
  // rewritten), the redaction within the budget, the spooling of its chunks
  // and the bookkeeping of what the spool took.
  boost::asio::awaitable<Result<std::optional<NewTranscriptLines>>> ReadTailAsync(int32_t from_line,
                                                                                  CancelToken cancel);
  boost::asio::awaitable<CapturedLines> EncodeTailAsync(const NewTranscriptLines& lines,
                                                        std::chrono::nanoseconds budget);
  // How the spooling of the tail's chunks ended: `last` is the last
  // append's result; a chunk that could not be cut marks the transcript for
  // import, and a claim lost between chunks stops the spill.
  struct TailChunks {
    enum class End { kSpooled, kUncut, kClaimLost };
    End end = End::kSpooled;
    std::optional<TranscriptAppendResult> last;
  };
  TailChunks SpoolTailChunks(const TranscriptBatch& batch, const std::optional<std::string>& transcript_path,
                             const std::optional<std::string>& commits_line);
  TranscriptAppendResult SettleTail(std::optional<TranscriptAppendResult> last, const NewTranscriptLines& lines,
                                    std::optional<int32_t> cut_line, size_t count);
  // A guarded transcript's steps: its new range read again before anything
  // is sent (true without a guard), and its committed offset moved past the
  // lines before `next_line`.
  boost::asio::awaitable<bool> VerifyGuardedTailAsync(CancelToken cancel);
  void CommitRead(int32_t next_line);
  std::optional<LineStamps> StampLines(std::span<const std::string_view> lines, const std::vector<int32_t>& numbers);

  RecorderDrainParts parts_;
  TranscriptSpool spool_;
  OnceLog path_log_;
  AsyncGate gate_;
  std::unique_ptr<LineCaptureDecider> replay_capture_;
  RecorderCanonicalRoute route_;
  HeldLineStore held_store_;
  HeldLineRedaction held_lines_;
  TranscriptRenumbering numbering_;
  RewritableTranscript rewritable_;
  // What the source's vendor adds to each pass.
  std::unique_ptr<VendorDrainSteps> steps_;
  int32_t published_ack_line_ = -1;
  int32_t rewrite_passes_ = 0;
  bool slice_full_ = false;  // the last pass stopped short of the file's end
  std::chrono::nanoseconds drain_send_bound_{std::chrono::seconds(2)};
};

}  // namespace drav
