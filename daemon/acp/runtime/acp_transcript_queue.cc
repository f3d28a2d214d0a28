#include "daemon/acp/runtime/acp_transcript_queue.h"

#include "core/base/round_trip_time.h"
#include "daemon/acp/runtime/acp_runtime_log.h"
#include "daemon/acp/runtime/acp_runtime_notes.h"
#include "daemon/acp/runtime/acp_transcript_forwarder.h"

namespace drav {

namespace log = acp_runtime_log;

AcpTranscriptQueue::AcpTranscriptQueue(const AcpRuntimeState& state)
    : state_(state),
      envelopes_(state.executor, state.options.envelope_capacity, ChannelFull::kDropOldest,
                 {&AcpTranscriptForwarder::EstimateBytes}) {}

std::string AcpTranscriptQueue::NowIso() const { return FormatRoundTripUtc(state_.clock.UtcNow()); }

void AcpTranscriptQueue::Emit(AcpEventEnvelope envelope, bool advance_activity) {
  const AcpHostedRuntimeOptions& options = state_.options;
  if (advance_activity) options.activity->Advance();
  const std::string& kind = envelope.kind;
  if (kind == "assistant_text" || kind == "assistant_thinking" || kind == "tool_call" || kind == "tool_result" ||
      kind == "plan") {
    ++content_count_;
  }
  if (kind == "assistant_text" || kind == "assistant_thinking") ++visible_count_;
  if (envelopes_.IsCompleted()) {
    state_.logger.Log(log::kEnvelopeDroppedCompleted, kind);
    return;
  }
  if (envelopes_.Count() >= envelopes_.Capacity()) {
    ++dropped_envelopes_;
    state_.logger.Log(log::kTranscriptChannelFull, envelopes_.Capacity(), kind, dropped_envelopes_);
  }
  // The queue's bound in bytes: the newest texts give way, so the envelope
  // itself (its kind, its item, its place in the numbering) still goes.
  if (envelopes_.Count() > 0 &&
      envelopes_.Bytes() + AcpTranscriptForwarder::EstimateBytes(envelope) > kMaxEnvelopeBytes &&
      AcpTranscriptForwarder::CapEnvelope(envelope, 0)) {
    ++capped_envelopes_;
    if (!capping_logged_) {
      capping_logged_ = true;
      state_.logger.Log(log::kEnvelopeTextsCapped, options.agent_id, envelopes_.Bytes(), kMaxEnvelopeBytes, kind);
    }
  }
  AcpEventEnvelope copy = options.journal ? envelope : AcpEventEnvelope{};
  if (envelopes_.TryWrite(std::move(envelope)) && options.journal) options.journal->Record(copy);
}

void AcpTranscriptQueue::EmitSystemNote(std::string text) {
  Emit(AcpRuntimeNotes::SystemNote(std::move(text), NowIso()), true);
}

void AcpTranscriptQueue::NoteHeld() {
  state_.options.activity->Advance();
  ++content_count_;
}

boost::asio::awaitable<std::optional<AcpEventEnvelope>> AcpTranscriptQueue::ReadAsync(CancelToken cancel) {
  std::optional<AcpEventEnvelope> envelope = co_await envelopes_.ReadAsync(cancel);
  if (envelope) NoteTaken();
  co_return envelope;
}

std::optional<AcpEventEnvelope> AcpTranscriptQueue::TryRead() {
  std::optional<AcpEventEnvelope> envelope = envelopes_.TryRead();
  if (envelope) NoteTaken();
  return envelope;
}

void AcpTranscriptQueue::NoteTaken() {
  reader_stalled_ = false;
  capping_logged_ = false;
  taken_.Pulse();
}

boost::asio::awaitable<void> AcpTranscriptQueue::BeforeNextLineAsync(CancelToken cancel) {
  while (!reader_stalled_ && !envelopes_.IsCompleted() && envelopes_.Bytes() > kEnvelopeBytesBeforePause) {
    const uint64_t seen = taken_.Version();
    TimeLimit limit = co_await TimeLimit::Start(state_.clock, kEnvelopeReaderStallLimit, cancel);
    if (co_await taken_.WaitBeyond(seen, limit.Token())) continue;
    if (!limit.Expired()) co_return;
    reader_stalled_ = true;
    state_.logger.Log(log::kEnvelopeReaderStalled, state_.options.agent_id, envelopes_.Bytes(),
                      kEnvelopeReaderStallLimit.count(), kMaxEnvelopeBytes);
  }
}

}  // namespace drav
