#pragma once

// Small helpers every part of the recorder uses: a liveness beat a per-line
// loop may tick freely, a log line written once per recorder, and a
// cancellation requested without running its callbacks on the caller.

#include <chrono>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/recording/transcript_spool.h"
#include "recording/recording_source.h"

namespace drav {

// Passes a beat on at most once a second; the first one second after
// construction. One caller ticks it.
class ThrottledBeat {
 public:
  static constexpr std::chrono::seconds kInterval{1};

  ThrottledBeat(RecorderBeat& beat, const Clock& clock) : beat_(beat), clock_(clock), last_(clock.SteadyNow()) {}

  void Tick();

 private:
  RecorderBeat& beat_;
  const Clock& clock_;
  Clock::SteadyTime last_;
};

// Writes its first message and drops every later one. One caller writes it.
class OnceLog {
 public:
  explicit OnceLog(RecorderLog& log) : log_(log) {}

  void Write(std::string_view message);
  template <typename... Args>
  void Log(const LogMessage& message, const Args&... args) {
    if (written_) return;
    written_ = true;
    log_.Log(message, args...);
  }
  bool Written() const { return written_; }

 private:
  RecorderLog& log_;
  bool written_ = false;
};

// Requests the cancellation of `source` later, on `executor` (the source's
// loop), so the token's callbacks never run inside the caller. A callback
// that throws is caught and dropped there. Returns at once.
// A log that passes each line on to `log` (may be null) and swallows its
// failure. A spool's failures are warnings.
class GuardedRecorderLog final : public RecorderLog, public ISpoolFailureSink {
 public:
  explicit GuardedRecorderLog(RecorderLog* log) : log_(log) {}
  void Write(std::string_view line) override;
  void Warn(std::string_view line) override;
  void Entry(const LogMessage& message, std::string_view text) override;
  void WriteFailure(std::string_view line) override { Warn(line); }

 private:
  RecorderLog* log_;
};

// Consecutive pieces of at most `slice` that add up to `total`; none for a
// total of zero or less. Long waits that must keep beating walk them.
std::vector<std::chrono::nanoseconds> HeartbeatSlices(std::chrono::nanoseconds total, std::chrono::nanoseconds slice);

void CancelOffThread(const CancelSource& source, const boost::asio::any_io_executor& executor);

}  // namespace drav
