#pragma once

// Stopping the recording of a session a person disabled: each of its
// tracked sources is abandoned or forgotten, its spooled transcript lines
// are discarded, and the recording hub is told to silence it, all within a
// short bound. Also the forgetting of one source found disabled, and the
// silencing of a session whose recording ends. Loop-only.

#include <chrono>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/control/recording_messages.h"
#include "core/logging/log.h"
#include "daemon/recording/recorder_hosting.h"
#include "daemon/recording/recorder_restore.h"
#include "daemon/recording/tracked_sources.h"
#include "recording/recorded_source.h"

namespace drav {

// What the disabling works with; each reference outlives it.
struct SessionDisablingParts {
  boost::asio::any_io_executor executor;
  TrackedSources& sources;
  RecorderHosting& hosting;
  // The recorder's background tasks (the silencing sends).
  TaskScope& background;
  // Where the server's transcript spool lies.
  RecorderSpoolPlace spool;
  const Clock& time;
  Logger logger;
};

class SessionDisabling {
 public:
  static constexpr std::chrono::seconds kBound{5};

  explicit SessionDisabling(SessionDisablingParts parts) : parts_(std::move(parts)) {}

  // Stops recording every source of the session; how far it got within the
  // bound.
  boost::asio::awaitable<RecordingDisable> DisableSessionAsync(std::string session_id, CancelToken cancel);
  // Lets go of a source found disabled: its claim, its listing and its spool.
  boost::asio::awaitable<void> ForgetAsync(RecordedSource source, CancelToken cancel);
  // Tells the hub to silence the session, when the link was made.
  void Silence(const std::string& session_id);

 private:
  // No source of the session is tracked: only the hub's answer counts.
  boost::asio::awaitable<RecordingDisable> SettledAsync(std::string session_id, CancelToken cancel);
  void DiscardSpool(const std::string& session_id) const;

  SessionDisablingParts parts_;
};

}  // namespace drav
