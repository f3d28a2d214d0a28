#pragma once

// Whether a recorder's run loop ends on its own after a drain pass: a
// session whose end event has settled (its vendor's steps say), or a session
// idle past its vendor's window (tools in flight and live heartbeats keep it
// open).
// A check that ends the run logs why once and answers true; the recorder
// then stops. The checks read and update the recorder's watch state; every
// reference is the recorder's and outlives the checks. Loop code.

#include <chrono>
#include <string>
#include <vector>

#include "core/async/clock.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_beats.h"
#include "recording/recorder_drain.h"
#include "recording/recording_source.h"

namespace drav {

struct RecorderEndParts {
  const RecordingSource& source;
  // Followed when the transcript moves, so read at each check.
  const std::string& transcript_path;
  WatchState& state;
  // The vendor's steps, and whether the transcript may be touched (a
  // session's end mark).
  RecorderDrain& drain;
  GuardedRecorderLog& log;
  const Clock& time;
};

class RecorderEndChecks {
 public:
  explicit RecorderEndChecks(RecorderEndParts parts) : parts_(parts) {}

  // The session's end event, seen among or before `drained`, has settled.
  bool EndSettled(const std::vector<std::string>& drained);
  // The session has been idle past `idle_window`; the end is marked beside
  // the transcript when the vendor marks it.
  bool IdleEnded(std::chrono::nanoseconds idle_window);

 private:
  RecorderEndParts parts_;
};

}  // namespace drav
