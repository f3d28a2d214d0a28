#pragma once

// One source the daemon recorder tracks, from its claim until it is
// forgotten, handed over or kept for the next daemon.

#include <boost/asio/any_io_executor.hpp>

#include "core/async/completion.h"
#include "daemon/recording/daemon_recorder.h"

namespace drav {

struct DaemonRecorder::Tracked {
  enum EndState { kNone = 0, kHookFinishing = 1, kProcessExited = 2, kAttemptEnded = 3 };

  Tracked(boost::asio::any_io_executor executor, RecordedSource recorded)
      : source(std::move(recorded)), last_attempt_done(executor), settled(executor) {}

  // Only the first move away from kNone wins.
  bool MoveEnd(int to) {
    if (end_state != kNone) return false;
    end_state = to;
    return true;
  }
  bool IsLeaving() const { return attempt_ended || finishing || leaving; }

  RecordedSource source;
  Completion<Done> last_attempt_done;
  Completion<Done> settled;
  int end_state = kNone;
  // This daemon posts the session end when the terminal process exits.
  bool owns_session_end = true;
  bool ending_session = false;
  bool started = false;
  bool restored = false;
  bool attempt_ended = false;
  bool finishing = false;
  // The session was disabled: nothing of it is recorded again.
  bool leaving = false;
  bool drained_cleanly = false;
};

}  // namespace drav
