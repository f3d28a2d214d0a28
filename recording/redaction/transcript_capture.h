#pragma once

// Capturing runs of transcript lines: the capture-loss marker in place of a
// lost line, the shutdown tail (which never holds a line back), and the
// deciders that tell whether a line's capture keeps it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/shared.h"
#include "recording/canonical/capture_rule.h"
#include "recording/redaction/redaction_budget.h"
#include "recording/redaction/redaction_outcome.h"

namespace drav {

// The texts of a capture run, one per consumed input line, in input order.
// Input lines from position `consumed` on were not used.
struct CapturedLines {
  std::vector<std::string> lines;
  int32_t consumed = 0;
  bool operator==(const CapturedLines&) const = default;
};

// A finished outcome for (line number, line), or none: the held-line
// retries that already ended.
using FinishedOutcomes = std::function<std::optional<RedactionOutcome>(int32_t, std::string_view)>;
// Told once per loss reason with its count, after a run.
using LossCallback = std::function<void(RedactionLossReason, int32_t)>;

struct TranscriptCapture {
  static constexpr size_t kLossReasonCount = 5;
  using LossCounts = std::array<int32_t, kLossReasonCount>;

  // A lost outcome with its line replaced by the capture-loss marker (the
  // loss and both sizes kept); an outcome without a loss unchanged.
  static RedactionOutcome Mark(RedactionOutcome outcome);

  // The undelivered tail for the spool: each line's finished outcome, or its
  // redaction under the one `budget` with the main pattern set; stops in
  // front of the first line that ran out of time (not counted); other losses
  // are marked and reported after the run.
  static CapturedLines EncodeTail(std::span<const std::string_view> lines, std::span<const int32_t> line_numbers,
                                  const RedactionBudget& budget, const FinishedOutcomes& finished,
                                  const LossCallback& on_loss);

  // Each reason with a count above zero, in the enumeration's order.
  static void ReportLosses(const LossCounts& counts, const LossCallback& on_loss);

  static bool IsTimeout(const std::optional<RedactionLossReason>& loss) {
    return loss == RedactionLossReason::kRegexTimeout || loss == RedactionLossReason::kRecordBudget;
  }
};

// A redaction of one line; called on the caller's thread or on the shared
// pool, so it must be safe to call from any thread. `attempts` counts the
// earlier attempts on this line that ran out of time (0 for a first try): a
// redaction may give a line it was retried on more time.
class ILineRedaction {
 public:
  virtual ~ILineRedaction() = default;
  virtual RedactionOutcome Redact(std::string_view line, int attempts) const = 0;
};

struct ReplayCapture {
  // A decider over `redaction`. With a token that can never be
  // cancelled it redacts on the calling thread; with one already cancelled
  // it answers kUndecided without redacting; otherwise the redaction runs on
  // the shared pool and a cancelled wait answers kUndecided at once, the
  // redaction running out its own budget with its result dropped. A failure
  // of the redaction reaches the caller. Called on a pool thread, it redacts
  // there: a pool thread waiting for another pool task could starve the
  // pool. Keeps no state between calls.
  static std::unique_ptr<LineCaptureDecider> With(Shared<const ILineRedaction> redaction);

  // kKept without a loss, kUndecided for a time-out, kLost otherwise.
  static LineCapture Of(const RedactionOutcome& outcome);
};

}  // namespace drav
