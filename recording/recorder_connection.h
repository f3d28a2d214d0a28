#pragma once

// A recorder's registration of its source with the server: the connect
// (bounded or not; one given up while the transport's connect still runs is
// handed to the owner), the seed of the read cursor from the line the server
// acknowledged with the replay of the lines before it, and the
// re-registration after the transport reconnects, which holds the drain gate
// and rewinds when the server is behind.
//
// Loop code, owned by its recorder: every reference it is built with is the
// recorder's and outlives it; the transcript path follows a moved
// transcript. A connect's caller hands the recorder over as `keep_alive`,
// held until the transport's connect lands.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/completion.h"
#include "core/base/error.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_beats.h"
#include "recording/recorder_drain.h"
#include "recording/recorder_owner.h"
#include "recording/recorder_title_work.h"
#include "recording/recorder_transport.h"
#include "recording/recording_source.h"

namespace drav {

// The recorder's parts a connection works with; each outlives it.
struct RecorderConnectionParts {
  const RecordingSource& source;
  const std::string& transcript_path;
  WatchState& state;
  IRecorderTransport& transport;
  const Clock& time;
  GuardedRecorderLog& log;
  ThrottledBeat& beat_throttle;
  RecorderDrain& drain;
  IRecorderClaim& claim;
  IRecorderOwner& owner;
  // Cancelled to end the recorder's run.
  CancelSource& stop;
  boost::asio::any_io_executor executor;
};

class RecorderConnection {
 public:
  explicit RecorderConnection(RecorderConnectionParts parts) : parts_(std::move(parts)) {}
  RecorderConnection(const RecorderConnection&) = delete;
  RecorderConnection& operator=(const RecorderConnection&) = delete;

  // Registers the source; the line the server acknowledged. Within `bound`
  // when given.
  boost::asio::awaitable<Result<int32_t>> ConnectAsync(CancelToken cancel,
                                                       std::optional<std::chrono::nanoseconds> bound,
                                                       std::shared_ptr<void> keep_alive);
  // Seeds the cursor from the acknowledged line in the watch state and
  // replays the lines before it to the canonical route and the session's
  // observers. A frontier beyond the transcript quarantines the session and
  // stops the run.
  boost::asio::awaitable<Result<void>> SeedAndReplayAsync(CancelToken cancel);
  // After the transport reconnected: registers again under the drain gate.
  // A failure is logged, and kept as the fault when registrations must hold.
  boost::asio::awaitable<void> ReregisterAsync(std::shared_ptr<void> keep_alive);
  // Asks a connect still running to stop (from any thread).
  void Cancel();

  void SetFailsOnLostRegistration(bool fails) { fails_on_lost_registration_ = fails; }
  // The re-registration that failed, when registrations must hold.
  const std::optional<Error>& Fault() const { return fault_; }

 private:
  boost::asio::awaitable<Result<bool>> SeedCursorByteOffsetAsync(int32_t line, CancelToken cancel);
  boost::asio::awaitable<Result<bool>> GatedReregisterAsync(CancelToken cancel, std::shared_ptr<void> keep_alive);

  RecorderConnectionParts parts_;
  CancelSource connect_;
  std::optional<Error> fault_;
  bool fails_on_lost_registration_ = false;
};

}  // namespace drav
