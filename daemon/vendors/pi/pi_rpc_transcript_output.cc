#include "daemon/vendors/pi/pi_rpc_transcript_output.h"

#include <utility>

#include "core/recording/transcript_journal.h"

namespace drav {

namespace {

constexpr LogMessage kPiLogEnvelopeDropped{0, LogLevel::kDebug, "",
                                           "Pi: dropped a transcript envelope — the channel is already completed."};

}  // namespace

void PiTranscriptOutput::Write(AcpEventEnvelope envelope, bool advance_activity) {
  if (advance_activity) activity_.Advance();
  if (envelopes_.IsCompleted()) {
    logger_.Log(kPiLogEnvelopeDropped);
    return;
  }
  std::optional<AcpEventEnvelope> journaled;
  if (journal_) journaled = envelope;
  envelopes_.TryWrite(std::move(envelope));
  if (journaled) journal_->Record(std::move(*journaled));
}

}  // namespace drav
