#pragma once

// What a vendor adds to each drain pass of its transcripts: the recorder's
// drain reads, redacts, buffers and sends every vendor's lines alike, and
// asks its vendor's steps at fixed points of the pass (the lines read, the
// lines redacted, the lines the batch carries, the batch taken). A vendor
// with nothing of its own gets the base steps, which do nothing. The table
// of vendors is in vendor_drain_steps.cc: no vendor name is compared
// anywhere else in the drain.
//
// Loop code, one instance per recorder drain; every reference it is built
// with is the recorder's and outlives it.

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_beats.h"
#include "recording/recording_source.h"
#include "recording/vendor_markers.h"

namespace drav {

class IRecorderHousekeeping;

// The recorder's parts the vendors' steps work with.
struct DrainStepParts {
  const RecordingSource& source;
  const std::string& transcript_path;
  WatchState& state;
  const Clock& time;
  GuardedRecorderLog& log;
  OnceLog& parse_log;
  IRecorderHousekeeping& housekeeping;
  CursorMarkers& markers;
};

class VendorDrainSteps {
 public:
  // How long a Cursor session's rewrite barrier holds its drains.
  static constexpr std::chrono::seconds kCursorBarrierAge{60};

  explicit VendorDrainSteps(const DrainStepParts& parts) : parts_(parts) {}
  virtual ~VendorDrainSteps() = default;
  VendorDrainSteps(const VendorDrainSteps&) = delete;
  VendorDrainSteps& operator=(const VendorDrainSteps&) = delete;

  // The steps of `parts.source.vendor`'s transcripts.
  static std::unique_ptr<VendorDrainSteps> For(const DrainStepParts& parts);

  // True while the session's transcript must not be read or sent (a
  // quarantine, a rewrite barrier).
  virtual bool Paused() const { return false; }
  // True while the shutdown tail must not be spooled; logs why.
  virtual bool TailHeld() const { return false; }
  // The transcript is read through the rewrite guard, and the server's
  // acknowledged next line becomes the cursor.
  virtual bool GuardsRewrites() const { return false; }
  // The acknowledged line of a main transcript is published for the
  // vendor's hooks.
  virtual bool PublishesAckedLines() const { return false; }
  // The shutdown tail's spooled commits name the transcript (the canonical
  // route reads it again on import).
  virtual bool SpoolsTranscriptPath() const { return false; }

  // The pass's lines as read, then as redacted.
  virtual void ObserveRead(std::span<const std::string_view> /*lines*/) {}
  virtual void ObserveRedacted(const std::vector<std::string>& /*lines*/) {}
  // Lines the vendor adds to the pass's batch (its usage, read beside the
  // transcript), numbered in `numbers`; after the evidence scan.
  virtual boost::asio::awaitable<void> AddLinesAsync(std::vector<std::string>& lines, std::vector<int32_t>& numbers);
  // The pass's batch was taken; `complete` when all of it.
  virtual void Delivered(bool /*complete*/) {}

 protected:
  bool Main() const { return !parts_.source.agent_id.has_value(); }

  const DrainStepParts parts_;
};

}  // namespace drav
