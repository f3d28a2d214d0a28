#include "daemon/acp/runtime/transcript_envelope_output.h"

#include <utility>

#include "core/recording/transcript_journal.h"

namespace drav {

namespace {

constexpr LogMessage kLogEnvelopeDropped{
    146172074, LogLevel::kDebug, "",
    "{Runtime}: dropped a transcript envelope — the transcript channel is already completed."};

}  // namespace

bool TranscriptEnvelopeOutput::Write(AcpEventEnvelope envelope, bool advance_activity) {
  if (advance_activity) activity_.Advance();
  if (envelopes_.IsCompleted()) {
    logger_.Log(kLogEnvelopeDropped, runtime_);
    return false;
  }
  std::optional<AcpEventEnvelope> journaled;
  if (journal_) journaled = envelope;
  envelopes_.TryWrite(std::move(envelope));
  if (journaled) journal_->Record(std::move(*journaled));
  return true;
}

}  // namespace drav
