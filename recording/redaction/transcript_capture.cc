/*
 * Redacts transcript lines and decides what stands in for those that are lost. EncodeTail takes a
 * run in order, using a finished outcome where there is one and redacting otherwise, passes each
 * result through Mark and reports the counted losses at the end. The decider from
 * ReplayCapture::With answers for one line at a time and holds only the shared redaction, which it
 * runs on the calling thread or the shared pool.
 */
#include "recording/redaction/transcript_capture.h"

#include <stdexcept>
#include <utility>

#include "core/async/thread_pool.h"
#include "core/base/utf16_length.h"
#include "recording/redaction/capture_records.h"
#include "recording/redaction/secret_patterns.h"
#include "recording/redaction/secret_redactor.h"

namespace drav {

RedactionOutcome TranscriptCapture::Mark(RedactionOutcome outcome) {
  if (!outcome.loss) return outcome;
  outcome.line = CaptureLossMarker::Make(std::string(CaptureLossMarker::ReasonName(*outcome.loss)),
                                         outcome.input_utf16_length, outcome.input_utf8_bytes)
                     .Line();
  return outcome;
}

CapturedLines TranscriptCapture::EncodeTail(std::span<const std::string_view> lines,
                                            std::span<const int32_t> line_numbers, const RedactionBudget& budget,
                                            const FinishedOutcomes& finished, const LossCallback& on_loss) {
  if (lines.size() != line_numbers.size()) {
    throw std::invalid_argument("Every captured line requires its source line number.");
  }
  CapturedLines captured;
  LossCounts counts{};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<RedactionOutcome> outcome = finished ? finished(line_numbers[i], lines[i]) : std::nullopt;
    if (!outcome)
      outcome = SecretRedactor::RedactLineWithOutcome(std::string(lines[i]), budget, SecretPatterns::Main());
    // Leaving before the count and the push keeps `consumed` at the index of this line: when the
    // third of five lines runs out of time, two texts are returned and `consumed` is 2.
    if (IsTimeout(outcome->loss)) break;
    // The reason's numeric value is the index, so it must stay below kLossReasonCount. The count
    // comes before the outcome is moved away.
    if (outcome->loss) ++counts[static_cast<size_t>(*outcome->loss)];
    captured.lines.push_back(Mark(std::move(*outcome)).line);
  }
  ReportLosses(counts, on_loss);
  captured.consumed = static_cast<int32_t>(captured.lines.size());
  return captured;
}

void TranscriptCapture::ReportLosses(const LossCounts& counts, const LossCallback& on_loss) {
  for (size_t reason = 0; reason < counts.size(); ++reason) {
    if (counts[reason] > 0 && on_loss) on_loss(static_cast<RedactionLossReason>(reason), counts[reason]);
  }
}

LineCapture ReplayCapture::Of(const RedactionOutcome& outcome) {
  if (!outcome.loss) return LineCapture::kKept;
  return TranscriptCapture::IsTimeout(outcome.loss) ? LineCapture::kUndecided : LineCapture::kLost;
}

namespace {

class ReplayDecider final : public LineCaptureDecider {
 public:
  explicit ReplayDecider(Shared<const ILineRedaction> redaction) : redaction_(std::move(redaction)) {}

  LineCapture Decide(std::string_view line, const CancelToken& cancel) const override {
    if (!cancel.CanBeCancelled() || RunningOnSharedPool()) {
      // The token is read once here; a cancel that comes while the redaction runs does not change
      // the answer.
      if (cancel.IsCancelled()) return LineCapture::kUndecided;
      return ReplayCapture::Of(redaction_->Redact(line, 0));
    }
    if (cancel.IsCancelled()) return LineCapture::kUndecided;
    // The task owns copies of its inputs: it may outlive this call.
    PoolTask<RedactionOutcome> task = PoolTask<RedactionOutcome>::Start(
        [redaction = redaction_, text = std::string(line)] { return redaction->Redact(text, 0); });
    if (!task.WaitDone(cancel)) return LineCapture::kUndecided;
    // A failure on the pool thread is thrown again on the caller's, as on the direct path.
    if (task.Failure()) std::rethrow_exception(task.Failure());
    return ReplayCapture::Of(*task.Value());
  }

  // Decide passes on no loss reason, so the marker names kMalformedInput whatever the loss was,
  // with sizes measured on `line` itself.
  std::string LostLine(std::string_view line) const override {
    return CaptureLossMarker::Make(std::string(CaptureLossMarker::ReasonName(RedactionLossReason::kMalformedInput)),
                                   static_cast<int32_t>(Utf16Length(line)), static_cast<int32_t>(line.size()))
        .Line();
  }

 private:
  Shared<const ILineRedaction> redaction_;
};

}  // namespace

std::unique_ptr<LineCaptureDecider> ReplayCapture::With(Shared<const ILineRedaction> redaction) {
  return std::make_unique<ReplayDecider>(std::move(redaction));
}

}  // namespace drav
