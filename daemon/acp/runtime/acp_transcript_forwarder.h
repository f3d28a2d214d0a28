#pragma once

// Carries a hosted session's envelopes to the server. The forwarder numbers
// them, drops ephemeral partials made stale by a later envelope of the same
// item, cuts them into batches within a byte estimate, sends each batch and
// follows the server's acknowledgement: it resends what the server reports
// missing, stops when the server refuses the binding, and keeps the
// server's persisted mark so other components can wait until given user
// messages are stored.
//
// One forwarder per binding; RunAsync is called once. The loop's own state
// (pending queue, in-flight map) is touched only by RunAsync; the
// user-message index, the persisted mark and the completed flag are shared
// with AwaitPersistedAsync callers under the forwarder's lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/base/shared.h"
#include "core/contracts/relay_records.h"
#include "core/contracts/transcript_upload_records.h"
#include "core/logging/log.h"
#include "daemon/runtimes/hosted_agent_runtime.h"

namespace drav {

// The envelope stream a forwarder drains.
class IAcpEnvelopeReader {
 public:
  virtual ~IAcpEnvelopeReader() = default;
  // The next envelope, waiting for one; none once the stream ended or
  // `cancel` fired.
  virtual boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadAsync(CancelToken cancel) = 0;
  // An envelope that is queued now; never waits.
  virtual std::optional<AcpEventEnvelope> TryRead() = 0;
};

// Reads a runtime's envelope channel, which must outlive the reader.
class ChannelEnvelopeReader final : public IAcpEnvelopeReader {
 public:
  explicit ChannelEnvelopeReader(BoundedChannel<AcpEventEnvelope>& channel) : channel_(channel) {}
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadAsync(CancelToken cancel) override;
  std::optional<AcpEventEnvelope> TryRead() override { return channel_.TryRead(); }

 private:
  BoundedChannel<AcpEventEnvelope>& channel_;
};

// Reads a runtime's transcript source.
class TranscriptSourceEnvelopeReader final : public IAcpEnvelopeReader {
 public:
  explicit TranscriptSourceEnvelopeReader(Shared<IAcpTranscriptSource> source) : source_(std::move(source)) {}
  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadAsync(CancelToken cancel) override;
  std::optional<AcpEventEnvelope> TryRead() override { return source_->TryReadEnvelope(); }

 private:
  Shared<IAcpTranscriptSource> source_;
};

struct AcpTranscriptForwarderOptions {
  // After the first failed send of a batch; doubled after each further one.
  std::chrono::nanoseconds initial_retry_delay = std::chrono::seconds(1);
  std::chrono::nanoseconds max_retry_delay = std::chrono::seconds(30);
  // Consecutive answers naming the same gap after which the binding counts
  // as terminal.
  int gap_stall_attempts = 5;
  std::chrono::nanoseconds gap_resend_delay = std::chrono::seconds(1);
  size_t max_batch_bytes = 262144;
  // The estimate (EstimateBytes) past which one envelope is never sent as
  // it is: its largest texts give way to the capture-loss marker until it
  // fits. The transport budget of a transcript line, and a quarter of what
  // one hub message may take, so that an envelope alone in its batch always
  // goes through.
  size_t max_envelope_bytes = kMaxBatchBytes;
};

// Sends one batch of a binding's envelopes to the server; the hub link
// already waits out dropped connections.
class IAcpBatchSender {
 public:
  virtual ~IAcpBatchSender() = default;
  virtual boost::asio::awaitable<Result<AcpBatchAck>> SendBatchAsync(std::vector<AcpEventEnvelope> batch,
                                                                     CancelToken cancel) = 0;
};

class AcpTranscriptForwarder {
 public:
  struct Setup {
    boost::asio::any_io_executor executor;
    Shared<IAcpEnvelopeReader> reader;
    Logger logger;
    AcpTranscriptForwarderOptions options;
    // A fresh binding's "session_started" envelope, sent first as 0.
    std::optional<AcpEventEnvelope> initial_envelope;
    // A resumed binding continues after `last_acknowledged` and sends no
    // opening envelope.
    bool resume = false;
    int64_t last_acknowledged = -1;
  };

  // Fails (reason "argument") for a fresh binding without its opening
  // envelope. `clock` times the retries and the drain
  // budget; it outlives the forwarder.
  static Result<std::shared_ptr<AcpTranscriptForwarder>> Create(Setup setup, Shared<IAcpBatchSender> sender,
                                                                const Clock& clock);

  // Until the stream ended and was delivered, the server stopped the
  // binding, or `cancel` fired (all of these complete normally); any other
  // failure is returned after the end-of-loop steps.
  boost::asio::awaitable<Result<void>> RunAsync(CancelToken cancel);

  // The ids among `item_ids` whose user messages the server has stored, with
  // their sequence numbers: at once when all are, else when the time is up
  // or the loop ended. "cancelled" when `cancel` fired first.
  boost::asio::awaitable<Result<std::map<std::string, int64_t>>> AwaitPersistedAsync(std::vector<std::string> item_ids,
                                                                                     std::chrono::nanoseconds timeout,
                                                                                     CancelToken cancel);

  // True once the server first accepted a number at or beyond this
  // binding's first one; false when the loop ended before.
  Completion<bool> FirstAcceptance() const { return first_acceptance_; }
  // The server's answer ended forwarding (rejection, terminal drop, gap stall).
  bool Stopped() const { return stopped_; }
  bool Completed() const;
  int64_t PersistedSeq() const;

  // Thinning of one drained list: an ephemeral envelope goes when a later
  // envelope of the list finalises its item, or a later ephemeral of the
  // same item and kind replaces it.
  static std::vector<AcpEventEnvelope> DropSupersededEphemerals(std::vector<AcpEventEnvelope> envelopes);
  // 1024 plus the escaped size of every text member.
  static size_t EstimateBytes(const AcpEventEnvelope& envelope);
  // 1 per character a JSON writer keeps as it is, 6 for any other.
  static size_t EscapedBytes(std::string_view text);

  // Gives `envelope`'s texts, largest first, the capture-loss marker
  // (kOversizeLineMarker) until its estimate is within `max_bytes`. True
  // when any text was replaced.
  static bool CapEnvelope(AcpEventEnvelope& envelope, size_t max_bytes);
  // Whether a send failed in a way no retry can mend: the batch could not
  // be written, or is larger than the connection ever sends.
  static bool IsUnsendable(const Error& error);

  // The next batch of the pending queue within the byte budget; an
  // ephemeral envelope over the budget is dropped, any other goes alone.
  std::vector<AcpEventEnvelope> DequeuePendingBatch();
  void AppendPending(std::vector<AcpEventEnvelope> envelopes);
  void RecordUserMessage(const AcpEventEnvelope& envelope);
  void RecordPersisted(int64_t sequence);

  static constexpr size_t kUserMessageMemory = 64;

 private:
  AcpTranscriptForwarder(Setup setup, Shared<IAcpBatchSender> sender, const Clock& clock);

  // None once the stream ended; "cancelled" when `cancel` fired.
  boost::asio::awaitable<Result<std::optional<std::vector<AcpEventEnvelope>>>> DrainNewEnvelopesAsync(
      CancelToken cancel);
  boost::asio::awaitable<Result<AcpBatchAck>> SendWithRetryAsync(const std::vector<AcpEventEnvelope>& batch,
                                                                 CancelToken cancel);
  // The loop body; ends with "cancelled" or another failure, or normally.
  boost::asio::awaitable<Result<void>> ForwardAsync(CancelToken cancel);
  // Where the server asked to be sent again from, and how often it asked
  // for the same number in a row.
  struct ResendState {
    std::optional<int64_t> from;
    std::optional<int64_t> last_gap;
    int gap_attempts = 0;
  };
  // The next batch to send: what the server asked for again, the opening
  // envelope, or the next of the pending queue (empty when a drain brought
  // nothing to send); none once the stream ended.
  boost::asio::awaitable<Result<std::optional<std::vector<AcpEventEnvelope>>>> NextBatchAsync(
      bool& opening_pending, std::optional<int64_t>& resend_from, CancelToken cancel);
  // Sends `batch`, and once more as markers when it cannot be sent as it is.
  boost::asio::awaitable<Result<AcpBatchAck>> SendOrMarkAsync(std::vector<AcpEventEnvelope>& batch, CancelToken cancel);
  // Settles the server's answer to a batch; false once forwarding stops.
  boost::asio::awaitable<Result<bool>> TakeAckAsync(const AcpBatchAck& ack, ResendState& resend, CancelToken cancel);
  void EndLoop();

  Setup setup_;
  const Shared<IAcpBatchSender> sender_;
  const Clock& clock_;
  Completion<bool> first_acceptance_;
  int64_t first_acceptance_target_ = 0;

  // Loop-only.
  int64_t next_seq_ = 1;
  int64_t highest_sent_ = -1;
  std::deque<AcpEventEnvelope> pending_;
  std::map<int64_t, AcpEventEnvelope> in_flight_;
  bool stopped_ = false;

  // Shared with AwaitPersistedAsync callers.
  mutable std::mutex mutex_;
  std::map<std::string, int64_t, std::less<>> user_messages_;
  std::deque<std::string> user_message_order_;
  int64_t persisted_seq_ = -1;
  bool completed_ = false;
  ChangeSignal changed_;
};

}  // namespace drav
