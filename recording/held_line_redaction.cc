#include "recording/held_line_redaction.h"
#include "recording/recorder_log.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "core/base/sha256_hex.h"
#include "recording/redaction/secret_patterns.h"
#include "recording/redaction/secret_redactor.h"

namespace drav {

namespace {

// The message of the innermost failure of an attempt.
std::string InnermostMessage(const std::exception_ptr& failure) {
  if (!failure) return "";
  try {
    std::rethrow_exception(failure);
  } catch (const std::nested_exception& outer) {
    try {
      outer.rethrow_nested();
    } catch (...) {
      return InnermostMessage(std::current_exception());
    }
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
  }
  return "";
}

}  // namespace

HeldLineRedaction::HeldLineRedaction(HeldLineStore& store, const Clock& clock, const Clock& redaction_clock,
                                     RecorderLog& log)
    : store_(store), clock_(clock), redaction_clock_(redaction_clock), log_(log) {}

// A retry still running is abandoned: its task owns its inputs and ends
// within its budget.
HeldLineRedaction::~HeldLineRedaction() = default;

std::chrono::nanoseconds HeldLineRedaction::Doubling(int attempt, std::chrono::seconds first,
                                                     std::chrono::seconds cap) {
  const int exponent = attempt <= 1 ? 0 : attempt - 1;
  const double seconds =
      std::min(std::pow(2.0, exponent) * static_cast<double>(first.count()), static_cast<double>(cap.count()));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

RedactionOutcome SecretLineRedaction::Redact(std::string_view line, int attempts) const {
  if (attempts <= 0) {
    const RedactionBudget budget(clock_, HeldLineRedaction::kFirstAttemptBudget);
    return SecretRedactor::RedactLineWithOutcome(std::string(line), budget, SecretPatterns::Main());
  }
  const RedactionBudget budget(clock_, HeldLineRedaction::BudgetFor(attempts));
  return SecretRedactor::RedactLineWithOutcome(std::string(line), budget, SecretPatterns::OutOfProcess());
}

std::chrono::nanoseconds HeldLineRedaction::BudgetFor(int attempt) {
  return Doubling(attempt, std::chrono::seconds(5), std::chrono::seconds(60));
}

std::chrono::nanoseconds HeldLineRedaction::DelayAfter(int attempt) {
  return Doubling(attempt, std::chrono::seconds(5), std::chrono::seconds(300));
}

std::string HeldLineRedaction::Sha256(std::string_view line) { return Sha256Hex(line); }

json::DateTimeOffset HeldLineRedaction::Now() const {
  return json::DateTimeOffset::FromUnixNanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.UtcNow().time_since_epoch()).count());
}

void HeldLineRedaction::Load() {
  if (loaded_) return;
  loaded_ = true;
  held_ = store_.Load();
}

const std::optional<HeldLine>& HeldLineRedaction::Current() {
  Load();
  return held_;
}

void HeldLineRedaction::Forget(int32_t line_number) {
  Load();
  if (held_ && held_->line_number < line_number) Drop();
}

void HeldLineRedaction::Drop() {
  held_.reset();
  retry_.reset();
  store_.Delete();
}

void HeldLineRedaction::Hold(HeldLine held) {
  held_ = std::move(held);
  store_.Save(*held_);
}

CapturedLines HeldLineRedaction::Capture(std::span<const std::string_view> lines, std::span<const int32_t> line_numbers,
                                         const LossCallback& on_loss, ThrottledBeat* beat) {
  if (lines.size() != line_numbers.size()) {
    throw std::invalid_argument("Every captured line requires its source line number.");
  }
  Load();
  CapturedLines captured;
  TranscriptCapture::LossCounts counts{};
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<RedactionOutcome> outcome = Redact(lines[i], line_numbers[i]);
    if (!outcome) break;
    if (outcome->loss) ++counts[static_cast<size_t>(*outcome->loss)];
    captured.lines.push_back(TranscriptCapture::Mark(std::move(*outcome)).line);
    if (beat) beat->Tick();
  }
  TranscriptCapture::ReportLosses(counts, on_loss);
  captured.consumed = static_cast<int32_t>(captured.lines.size());
  return captured;
}

std::optional<RedactionOutcome> HeldLineRedaction::Redact(std::string_view line, int32_t line_number) {
  Load();
  std::optional<std::string> hash;
  auto line_hash = [&]() -> const std::string& {
    if (!hash) hash = Sha256(line);
    return *hash;
  };
  if (last_release_) {
    if (last_release_->line_number == line_number && last_release_->line_sha256 == line_hash()) {
      return last_release_->outcome;
    }
    if (line_number > last_release_->line_number) last_release_.reset();
  }
  if (held_ && line_number >= held_->line_number) {
    if (line_number == held_->line_number && line_hash() == held_->line_sha256) return CollectOrStart(line);
    Drop();
  }
  const RedactionBudget budget(redaction_clock_, kFirstAttemptBudget);
  RedactionOutcome outcome = SecretRedactor::RedactLineWithOutcome(std::string(line), budget, SecretPatterns::Main());
  if (!TranscriptCapture::IsTimeout(outcome.loss)) return outcome;

  const std::string_view reason = CaptureLossMarker::ReasonName(*outcome.loss);
  HeldLine held{.session_id = store_.session_id(),
                .agent_id = store_.agent_id(),
                .line_number = line_number,
                .line_sha256 = line_hash(),
                .reason = std::string(reason),
                .attempts = 0,
                .next_attempt_at = Now()};
  log_.Log(recorder_log::kLogLineHeld, line_number, reason);
  retry_.reset();
  Hold(std::move(held));
  return CollectOrStart(line);
}

std::optional<RedactionOutcome> HeldLineRedaction::CollectOrStart(std::string_view line) {
  HeldLine& held = *held_;
  if (retry_ && retry_->task.IsDone() && retry_->line_sha256 == held.line_sha256) {
    Retry finished = std::move(*retry_);
    retry_.reset();
    const std::optional<RedactionOutcome>& result = finished.task.Value();
    const std::string number = std::to_string(held.line_number);
    if (result && !result->loss) {
      log_.Log(recorder_log::kLogHeldLineRedacted, number, held.attempts + 1);
    }
    if (result && !TranscriptCapture::IsTimeout(result->loss)) {
      last_release_ = Release{held.line_number, held.line_sha256, *result};
      held_.reset();
      store_.Delete();
      return *result;
    }
    if (!result) {
      log_.Log(recorder_log::kLogHeldLineRetryFailed, number, InnermostMessage(finished.task.Failure()));
    }
    const int attempt = held.attempts + 1;
    const std::chrono::nanoseconds delay = DelayAfter(attempt);
    log_.Log(recorder_log::kLogHeldLineStill, number, attempt,
             std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    HeldLine next = held;
    next.attempts = attempt;
    if (result) next.reason = std::string(CaptureLossMarker::ReasonName(*result->loss));
    next.next_attempt_at = Now();
    next.next_attempt_at.utc_ticks += std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count() / 100;
    Hold(std::move(next));
    return std::nullopt;
  }
  if (!retry_ && Now().utc_ticks >= held.next_attempt_at.utc_ticks) {
    const std::chrono::nanoseconds allowance = BudgetFor(held.attempts + 1);
    retry_ = Retry{
        PoolTask<RedactionOutcome>::Start([text = std::string(line), allowance, &redaction_clock = redaction_clock_] {
          const RedactionBudget budget(redaction_clock, allowance);
          return SecretRedactor::RedactLineWithOutcome(text, budget, SecretPatterns::OutOfProcess());
        }),
        held.line_sha256};
  }
  return std::nullopt;
}

std::optional<RedactionOutcome> HeldLineRedaction::Redacted(int32_t line_number, std::string_view line) {
  if (last_release_ && last_release_->line_number == line_number && last_release_->line_sha256 == Sha256(line)) {
    return last_release_->outcome;
  }
  Load();
  if (!held_ || held_->line_number != line_number || !retry_ || !retry_->task.IsDone()) return std::nullopt;
  if (retry_->line_sha256 != held_->line_sha256) return std::nullopt;
  const std::optional<RedactionOutcome>& result = retry_->task.Value();
  if (!result || TranscriptCapture::IsTimeout(result->loss)) return std::nullopt;
  if (Sha256(line) != held_->line_sha256) return std::nullopt;
  return *result;
}

}  // namespace drav
