#pragma once

// A recorder's side work (repository detection, pull-request links, vendor
// titles, subagent scans, session ends, generated titles), called at fixed
// points of the recorder's life. The recorder uses none of the results but
// the generated title; a failure propagates to the recorder.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_transport.h"

namespace drav {

class IRecorderHousekeeping {
 public:
  virtual ~IRecorderHousekeeping() = default;

  // Once, before the recorder's first connect.
  virtual boost::asio::awaitable<void> PrepareAsync(WatchState& state, CancelToken cancel) = 0;
  // Before every drain: rebuilds a transcript that its vendor keeps elsewhere.
  virtual boost::asio::awaitable<void> RefreshTranscriptAsync(std::string transcript_path) = 0;
  virtual boost::asio::awaitable<void> BeforeDrainAsync(WatchState& state, CancelToken cancel) = 0;
  // `lines`: the pass's redacted lines.
  virtual boost::asio::awaitable<void> AfterDrainAsync(WatchState& state, const std::string& transcript_path,
                                                       const std::vector<std::string>& lines, CancelToken cancel) = 0;
  virtual boost::asio::awaitable<void> AfterFinalDrainAsync(WatchState& state, const std::vector<std::string>& lines,
                                                            Clock::SteadyTime stopped_at, CancelToken cancel) = 0;
  // A title for the session from its first texts; none when the run gave no
  // usable title.
  virtual boost::asio::awaitable<std::optional<GeneratedTitle>> GenerateTitleAsync(
      std::string first_user_text, std::optional<std::string> first_assistant_text, CancelToken cancel) = 0;
  // Hands a generated title that was not delivered to an outside generator.
  virtual void HandOffTitle(const std::string& transcript_path) = 0;
  // Keys of the subagent recorders the side work asked for.
  virtual std::vector<std::string> SpawnedChildKeys() const = 0;
};

}  // namespace drav
