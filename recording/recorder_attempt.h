#pragma once

// One attempt at recording a source: its liveness (the recorder's beats keep
// it fresh; the host's excuses stand in while the recording hub is down) and
// the record of how it ended, which the host's owner is told.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "recording/recording_source.h"

namespace drav {

struct RecorderAttemptEnded {
  RecordingSource source;
  // No further attempt follows.
  bool source_ended = false;
  // The source was abandoned, or its recorder lost its claim.
  bool lost_claim = false;
  bool ended_idle = false;
  // The Copilot CLI transcript settled on a "session.shutdown".
  bool ended_on_shutdown = false;
  std::vector<std::string> spawned_child_keys;
  std::optional<Error> failure;
  // The final drain left lines that neither the server nor the spool holds.
  bool left_lines = false;

  bool operator==(const RecorderAttemptEnded&) const = default;
  std::string ToString() const;
};

class RecorderAttempt final : public RecorderBeat {
 public:
  // `time` and `claim` outlive the attempt; each beat and each excuse is
  // passed on to `claim` (the source's claim file).
  RecorderAttempt(const Clock& time, RecorderBeat& claim);

  // Ignored once superseded.
  void Beat() override;
  void Excuse();
  void MarkSuperseded() { superseded_.store(true, std::memory_order_release); }
  bool Superseded() const { return superseded_.load(std::memory_order_acquire); }
  Clock::SteadyTime LastBeat() const { return last_beat_.load(std::memory_order_acquire); }
  // Time since the later of the last beat and the last excuse.
  std::chrono::nanoseconds Quiet() const;

  // True once `operation` completed; false when it was quiet for `silence`
  // first.
  boost::asio::awaitable<bool> EndsBeatingAsync(Completion<Done> operation, std::chrono::nanoseconds silence) const;

 private:
  const Clock& time_;
  RecorderBeat& claim_;
  std::atomic<Clock::SteadyTime> last_beat_;
  std::atomic<Clock::SteadyTime> last_excuse_{Clock::SteadyTime{}};
  std::atomic<bool> superseded_{false};
};

}  // namespace drav
