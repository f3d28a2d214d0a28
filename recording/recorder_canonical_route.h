#pragma once

// How one recorder sends its lines: as canonical batches while the server
// takes them and the projection keeps up, else as raw lines until the next
// connect. After every connect the server is asked (once per connection),
// the projection route is built and the lines before the cursor are
// replayed into it; the drain offers every chunk here first and sends it raw
// when the route declines.
//
// Runs on the recorder's loop, so its state needs no lock; but every step
// after a suspension re-checks that its generation is current or that its
// route is still the installed one, so an open or a send that a reconnect
// overtook changes nothing.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "recording/canonical/canonical_route.h"
#include "recording/recorder_transport.h"
#include "recording/recording_source.h"
#include "recording/transcript_replay.h"

namespace drav {

class RecorderCanonicalRoute {
 public:
  // What an open asks of its caller: replay lines 0 to the cursor - 1
  // through the consumer made by `consumer_for`, then call `complete`.
  struct ReplayPlan {
    bool wants_replay = false;
    std::function<TranscriptReplayConsumer(CancelToken)> consumer_for;
    std::function<void()> complete;
  };

  // Every argument outlives the object. `capture` decides what a replayed
  // line's capture keeps.
  RecorderCanonicalRoute(IRecorderTransport& transport, const RecordingSource& source, const Clock& time,
                         RecorderLog& log, const LineCaptureDecider& capture);

  // At the start of every connect: a new generation, nothing asked, no
  // route, not raw.
  void Reset();

  // After a connect and before each send; `line` is the line cursor.
  // Fails only as the capability question fails (not for its cancellation).
  boost::asio::awaitable<Result<ReplayPlan>> OpenAsync(int32_t line, CancelToken cancel);

  // True when the chunk went out canonically and the server took it; false
  // when the caller is to send it raw. A failed send is passed on.
  boost::asio::awaitable<Result<bool>> TrySendAsync(const TranscriptBatch& chunk, const LineStamps* stamps,
                                                    int32_t line, CancelToken cancel);

  bool raw() const { return raw_; }
  bool installed() const { return route_ != nullptr; }
  int32_t generation() const { return generation_; }

 private:
  struct Open;
  class Asked;

  // The replay of the lines before the open's cursor through its route,
  // which installs the route when every line was projected.
  ReplayPlan ReplayPlanFor(std::shared_ptr<Open> open);
  void Install(const std::shared_ptr<CanonicalRoute>& route, int32_t generation,
               const std::optional<std::string>& refusal);
  void GoRaw(const std::shared_ptr<CanonicalRoute>& route, const std::string& reason);
  void Failed(const std::shared_ptr<CanonicalRoute>& route, int32_t line);
  void LogDropped(const TranscriptBatch& chunk, const LineStamps& stamps, const CanonicalTranscriptBatch& batch);
  json::DateTimeOffset Now() const;

  IRecorderTransport& transport_;
  const RecordingSource& source_;
  const Clock& time_;
  RecorderLog& log_;
  const LineCaptureDecider& capture_;

  std::shared_ptr<CanonicalRoute> route_;
  int32_t generation_ = 0;
  bool raw_ = false;
  bool asked_ = false;
  bool supported_ = false;
  bool failed_once_ = false;
  int32_t failed_line_ = 0;
};

}  // namespace drav
