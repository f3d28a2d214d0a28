#pragma once

// The capture of the lines a recorder is about to send. Each line is
// redacted on the recorder's loop under 1 s with the main pattern set; a lost
// line becomes its capture-loss marker; a line that runs out of time is held
// (on disk, in its HeldLineStore) and the run stops in front of it. The held
// line is retried on the shared pool with the out-of-process pattern set and
// growing budgets; the loop never waits for a retry and collects it only
// when the line is offered again. Nothing after a held line is captured
// before its release, so a transcript reaches the server in order.
//
// One per recorder, called from its drains, final drain and shutdown spill,
// one call at a time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/async/clock.h"
#include "core/async/thread_pool.h"
#include "recording/recorder_beats.h"
#include "recording/recording_source.h"
#include "recording/redaction/capture_records.h"
#include "recording/redaction/held_line_store.h"
#include "recording/redaction/transcript_capture.h"

namespace drav {

// The secret redactor under the held-line schedule, on `clock` (which
// outlives it): a first try has 1 s and the main patterns, a retry the
// growing budget of its attempt and the long match time-out.
class SecretLineRedaction final : public ILineRedaction {
 public:
  explicit SecretLineRedaction(const Clock& clock) : clock_(clock) {}
  RedactionOutcome Redact(std::string_view line, int attempts) const override;

 private:
  const Clock& clock_;
};

class HeldLineRedaction {
 public:
  static constexpr std::chrono::seconds kFirstAttemptBudget{1};

  // `store`, the clocks and `log` outlive the object. `clock` gives the wall
  // time of the next retry; `redaction_clock` measures the budgets.
  HeldLineRedaction(HeldLineStore& store, const Clock& clock, const Clock& redaction_clock, RecorderLog& log);
  ~HeldLineRedaction();
  HeldLineRedaction(const HeldLineRedaction&) = delete;
  HeldLineRedaction& operator=(const HeldLineRedaction&) = delete;

  // The texts to send for the run, and how many input lines they cover.
  // `beat` (may be null) is ticked after every line taken.
  CapturedLines Capture(std::span<const std::string_view> lines, std::span<const int32_t> line_numbers,
                        const LossCallback& on_loss, ThrottledBeat* beat = nullptr);

  // One line's capture; none when the line is held (or waits for its retry).
  std::optional<RedactionOutcome> Redact(std::string_view line, int32_t line_number);
  // A finished outcome for this line, changing nothing: for the shutdown
  // tail (TranscriptCapture::EncodeTail).
  std::optional<RedactionOutcome> Redacted(int32_t line_number, std::string_view line);

  // Reads the held line from the store, the first time only.
  void Load();
  const std::optional<HeldLine>& Current();
  // Drops the held line when its number is below `line_number`.
  void Forget(int32_t line_number);

  static std::chrono::nanoseconds Doubling(int attempt, std::chrono::seconds first, std::chrono::seconds cap);
  // The budget of retry number `attempt`: 5, 10, 20, 40, then 60 s.
  static std::chrono::nanoseconds BudgetFor(int attempt);
  // The wait after retry number `attempt` ran out of time: 5 s doubling to 300 s.
  static std::chrono::nanoseconds DelayAfter(int attempt);
  static std::string Sha256(std::string_view line);

 private:
  struct Retry {
    PoolTask<RedactionOutcome> task;
    std::string line_sha256;
  };
  struct Release {
    int32_t line_number = 0;
    std::string line_sha256;
    RedactionOutcome outcome;
  };

  std::optional<RedactionOutcome> CollectOrStart(std::string_view line);
  void Hold(HeldLine held);
  void Drop();
  json::DateTimeOffset Now() const;

  HeldLineStore& store_;
  const Clock& clock_;
  const Clock& redaction_clock_;
  RecorderLog& log_;
  std::optional<HeldLine> held_;
  std::optional<Retry> retry_;
  std::optional<Release> last_release_;
  bool loaded_ = false;
};

}  // namespace drav
