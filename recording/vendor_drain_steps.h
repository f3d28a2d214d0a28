#pragma once

// What a vendor adds to the recording of its transcripts: the recorder
// reads, redacts, buffers and sends every vendor's lines alike, and asks its
// vendor's steps at fixed points (the lines read, the lines redacted, the
// lines the batch carries, the batch taken; the connect and its replay; the
// checks that end the run). The steps keep the vendor's own state for the
// transcript. A vendor with nothing of its own gets the base steps, which do
// nothing. Each vendor's rules (fixed facts the recorder and its side work
// read) sit beside its steps. Each vendor's steps are in its own folder and
// the table of vendors is in vendor_tables/vendor_drain_table.cc: the
// recorder and its side work compare no vendor name anywhere else.
//
// Loop code, one instance per recorder; every reference it is built with is
// the recorder's and outlives it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/json/values.h"
#include "core/recording/watch_state.h"
#include "recording/recorder_beats.h"
#include "recording/recording_source.h"
#include "recording/transcript_reader.h"
#include "recording/transcript_replay.h"

namespace drav {

class IRecorderHousekeeping;
struct VendorReadingInputs;

// The recorder's parts the vendors' steps work with.
struct DrainStepParts {
  const RecordingSource& source;
  const std::string& transcript_path;
  WatchState& state;
  const Clock& time;
  GuardedRecorderLog& log;
  OnceLog& parse_log;
  IRecorderHousekeeping& housekeeping;
  // Handed on by the vendor's row, each vendor its own.
  const VendorReadingInputs& inputs;
  // Cancelled to end the recorder's run.
  CancelSource& stop;
};

// A transcript read through a guard against rewrites under the recorder:
// each pass reads through it, reads its new range again before anything is
// sent, and moves the guard's committed offset past the lines taken. A
// failed check ends the recorder's run.
class IGuardedTranscriptRead {
 public:
  virtual ~IGuardedTranscriptRead() = default;
  // The pass's lines; none when the pass must stop.
  virtual boost::asio::awaitable<Result<std::optional<NewTranscriptLines>>> ReadAsync(bool final,
                                                                                      CancelToken cancel) = 0;
  // True when the pass's new range still reads the same (or there is none).
  virtual boost::asio::awaitable<bool> VerifyTailAsync(CancelToken cancel) = 0;
  // The lines before `next_line` are taken.
  virtual void Commit(int32_t next_line) = 0;
  // The line cursor was set, and its line starts at byte `offset`: the next
  // pass reads from there.
  virtual void Seek(int64_t offset) = 0;
  // The server acknowledged `line`, past the transcript's last line: the
  // session is held from reading and sending.
  virtual void FrontierBeyondTranscript(int32_t line) = 0;
};

// The fixed facts of one vendor's transcripts.
struct VendorRules {
  // Which of the vendor's sessions the idle rule may end.
  enum class IdleEnds : uint8_t {
    kNever,
    kAlways,
    kMainOnly,
    kSubagentsOnly,
    // A main transcript, while its session shows a live signal.
    kMainWhileLive,
  };
  IdleEnds idle_ends = IdleEnds::kNever;
  // A heartbeat later than the transcript's last activity counts as activity.
  bool heartbeat_is_activity = false;
  // Main transcripts are sent from their first line, without waiting for a
  // real turn.
  bool sends_from_first_line = false;
  // A subagent's transcript keeps its tool calls in flight.
  bool tracks_subagent_tool_calls = false;
  // The transcript is rewritten in place and renumbered: its line map is kept.
  bool renumbers_lines = false;
  // A transcript that moves is followed to its new path.
  bool follows_moved_transcript = false;
  // The side work: a main session outside any repository settles it from
  // the transcript, and follows the other repositories it touches.
  bool follows_session_repositories = false;
};

class VendorDrainSteps {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  VendorDrainSteps(const DrainStepParts& parts, const VendorRules& rules) : parts_(parts), rules_(rules) {}
  virtual ~VendorDrainSteps() = default;
  VendorDrainSteps(const VendorDrainSteps&) = delete;
  VendorDrainSteps& operator=(const VendorDrainSteps&) = delete;

  // The steps of `parts.source.vendor`'s transcripts.
  static std::unique_ptr<VendorDrainSteps> For(const DrainStepParts& parts);
  // The rules of `vendor`'s transcripts; every harness has its row, and an
  // id that names no harness gets the defaults.
  static const VendorRules& RulesFor(std::string_view vendor);
  const VendorRules& Rules() const { return rules_; }

  // True while the session's transcript must not be read or sent (a
  // quarantine, a rewrite barrier).
  virtual bool Paused() const { return false; }
  // True while the shutdown tail must not be spooled; logs why.
  virtual bool TailHeld() const { return false; }
  // The transcript's read through its rewrite guard; none: it is read as
  // every other. A guarded transcript's cursor is the server's acknowledged
  // next line.
  virtual std::optional<std::reference_wrapper<IGuardedTranscriptRead>> GuardedRead() { return std::nullopt; }
  bool GuardsRewrites() { return GuardedRead().has_value(); }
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

  // The recorder connected; after a re-registration, the server was behind
  // the cursor and the lines past its answer go out again.
  virtual void Connected() {}
  virtual void Rewound() {}
  // Consumers of the connect's replay of the lines already sent.
  virtual void AddReplayConsumers(std::vector<TranscriptReplayConsumer>& /*consumers*/) {}

  // The run's end checks: a tool call in flight holds the session open; the
  // session's heartbeat, and whether it shows the session live; an end
  // event among or before `drained` has settled (logged).
  virtual bool ToolInFlight(TimePoint /*now*/) const { return false; }
  virtual std::optional<json::DateTimeOffset> ReadHeartbeat() const { return std::nullopt; }
  virtual bool LiveSignal(bool /*heartbeat_seen*/) const { return false; }
  virtual bool EndSettled(const std::vector<std::string>& /*drained*/) { return false; }
  // The session's end for idleness is marked beside its transcript: the
  // mark is cleared when a run starts and set when the run ends idle.
  virtual bool MarksIdleEnd() const { return false; }
  virtual void ClearIdleEnd() {}
  virtual void MarkIdleEnd(TimePoint /*now*/) {}

 protected:
  bool Main() const { return !parts_.source.agent_id.has_value(); }

  const DrainStepParts parts_;
  const VendorRules& rules_;
};

}  // namespace drav
