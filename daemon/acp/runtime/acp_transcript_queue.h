#pragma once

// The envelopes one ACP hosted runtime queued for its transcript forwarder.
// Every envelope goes through Emit: it counts the content the agent
// produced, advances the agent's activity when asked, keeps the queue within
// its bounds (the oldest envelope dropped past the count, the newest texts
// turned into the capture-loss marker past the bytes) and hands a copy to
// the launch's journal. The read side holds the agent's output while the
// forwarder falls behind (BeforeNextLineAsync), and stops holding it once
// the forwarder took nothing for kEnvelopeReaderStallLimit.
//
// Relies on the activity and the journal of the runtime's options, and on
// its clock for the time stamps and the stall limit. Loop-only.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/bounded_channel.h"
#include "core/async/cancellation.h"
#include "core/async/change_signal.h"
#include "core/contracts/acp_records.h"
#include "core/contracts/transcript_upload_records.h"
#include "daemon/acp/runtime/acp_runtime_state.h"

namespace drav {

class AcpTranscriptQueue {
 public:
  // Envelopes waiting for the forwarder, in its estimate of their written
  // size. Past the first bound the agent's output is not read on (the agent
  // waits on its full pipe) until the forwarder takes some; a forwarder that
  // takes nothing for kEnvelopeReaderStallLimit no longer holds the agent
  // back. Past the second bound a new envelope's texts go as the
  // capture-loss marker. Twice the transport budget of one envelope, and
  // four times, so that one line's envelopes fit between the two.
  static constexpr size_t kEnvelopeBytesBeforePause = 2 * kMaxBatchBytes;
  static constexpr size_t kMaxEnvelopeBytes = 4 * kMaxBatchBytes;
  static constexpr std::chrono::seconds kEnvelopeReaderStallLimit{10};

  explicit AcpTranscriptQueue(const AcpRuntimeState& state);

  std::string NowIso() const;
  void Emit(AcpEventEnvelope envelope, bool advance_activity);
  void EmitSystemNote(std::string text);
  // Content the aggregator holds back for a later envelope.
  void NoteHeld();

  boost::asio::awaitable<std::optional<AcpEventEnvelope>> ReadAsync(CancelToken cancel);
  std::optional<AcpEventEnvelope> TryRead();
  boost::asio::awaitable<void> BeforeNextLineAsync(CancelToken cancel);
  void Complete() { envelopes_.Complete(); }

  // Envelopes of the agent's content (text, thinking, tools, plans).
  int64_t ContentEnvelopes() const { return content_count_; }
  // Envelopes of text or thinking the person can read.
  int64_t VisibleEnvelopes() const { return visible_count_; }
  // Envelopes whose texts went as the capture-loss marker for want of room.
  int64_t CappedEnvelopes() const { return capped_envelopes_; }

 private:
  void NoteTaken();

  const AcpRuntimeState& state_;
  BoundedChannel<AcpEventEnvelope> envelopes_;
  int64_t content_count_ = 0;
  int64_t visible_count_ = 0;
  int64_t dropped_envelopes_ = 0;
  int64_t capped_envelopes_ = 0;
  // Pulsed whenever the forwarder takes an envelope.
  ChangeSignal taken_;
  bool reader_stalled_ = false;
  bool capping_logged_ = false;
};

}  // namespace drav
