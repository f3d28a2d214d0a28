#pragma once

// Runs a short-lived program and waits for it: no shell, optional bytes on
// its standard input, captured standard output and error, an optional time limit, a declared reaction to the
// caller's cancellation, and SIGKILL of the child (or its whole tree) when the
// run has to give up. The result is a plain record; the output is never
// interpreted here.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"

namespace drav {

enum class CancelMode {
  // Stop waiting and leave the child running (it is still reaped when it
  // exits, as long as the event loop runs).
  kAbandonWait = 0,
  // Kill the child and all its descendants, await its exit, then report.
  kKillTree = 1,
};

enum class TimeoutKillScope {
  kTree = 0,
  kProcessOnly = 1,
};

inline constexpr size_t kDefaultMaxCapturedBytes = 16 * 1024 * 1024;

// What a run does with a stream that exceeds RunOptions::max_captured_bytes.
enum class OversizeMode {
  // Keep the first max_captured_bytes, read and drop the rest (the result
  // says `oversized`).
  kTruncate = 0,
  // Kill the child's tree and fail the run with "too_large": a cut listing is
  // never taken for a whole one.
  kFailRun = 1,
  // Kill the child's tree at once and give what was read up to the cap (the
  // result says `oversized`; `exit_code` is the killed child's): a bounded
  // reader that can use a cut output.
  kKillKeep = 2,
};

// Receives standard output as it arrives instead of the result holding it,
// for output too large to keep (a blob streamed through a hash). Called on
// the run's executor; never after the run returned.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void Consume(std::string_view bytes) = 0;
  // True once the sink has seen what ends the run early (an error the child
  // will not recover from): the run then kills the child's tree and answers
  // ProcessResult::stopped_early. Asked after every Consume.
  virtual bool StopRequested() const { return false; }
};

struct RunOptions {
  // Variables set or replaced on top of a copy of our own environment.
  std::map<std::string, std::string> env_overlay;
  // Variables taken out of that copy (a vendor's API key, ...).
  std::vector<std::string> env_remove;
  // How long the child may run; none is no limit.
  std::optional<std::chrono::milliseconds> timeout;
  CancelMode cancel_mode = CancelMode::kAbandonWait;
  TimeoutKillScope timeout_kill = TimeoutKillScope::kTree;
  // Empty: our own working directory.
  std::string working_directory;
  // Each stream keeps at most this much; the excess is read and dropped, or
  // fails the run (oversize).
  size_t max_captured_bytes = kDefaultMaxCapturedBytes;
  OversizeMode oversize = OversizeMode::kTruncate;
  // True: the output is kept as the bytes the child wrote, not made valid
  // UTF-8.
  bool raw_output = false;
  // When set, standard output goes here (not capped, not kept in the result).
  OutputSink* stdout_sink = nullptr;
  // The same for standard error.
  OutputSink* stderr_sink = nullptr;
  // When set, the child's whole environment ("NAME=value" entries), in place
  // of ours with env_overlay and env_remove: a child that must see nothing
  // of ours.
  std::optional<std::vector<std::string>> environment;
  // True: the child's descendants are listed every kDescendantTrackInterval
  // while it runs, and those still alive when the run ends (however it
  // ends, a clean exit included) are killed with their trees, also when
  // they left the child's group or were orphaned. The child also carries a
  // RunMark: descendants orphaned before a listing saw them, and adopted by
  // this process as a child subreaper, are found by it and killed too.
  bool track_descendants = false;
  // When set, one budget for every wait after a kill in this run (the first
  // kill starts it) and for the survivors' end; none: kAfterKillGrace for
  // each kill.
  std::optional<std::chrono::milliseconds> cleanup_budget;
  // When set, a child that does not take all of its input (it exits or
  // closes its standard input first) is waited for this long, then its tree
  // is killed; the result says `input_failed`. None: that is no error.
  std::optional<std::chrono::milliseconds> exit_wait_after_input_failure;
  // How long the pipes may stay open after the child exited (a descendant
  // holding them). When set, the tree is then killed and what was read so
  // far is the output, not timed out unless the time limit passed. None:
  // until the time limit, and a capture cut short by it is dropped.
  std::optional<std::chrono::milliseconds> pipes_after_exit;
  // Written to the child's standard input, which is then closed (end of
  // input). None: standard input is /dev/null. A child that exits or
  // closes its input before taking all of it is not an error.
  std::optional<std::string> stdin_bytes;
  // True: a run whose time limit killed the tree still gives what was read
  // until its pipes ended or the grace after the kill ran out (a usage
  // report printed before the kill). False: that capture is dropped.
  bool keep_output_on_timeout = false;

  bool operator==(const RunOptions&) const = default;
};

struct ProcessResult {
  // The exit status, or 128 + the signal number for a child ended by a signal.
  int32_t exit_code = 0;
  // Everything the child wrote, as UTF-8 (invalid bytes become U+FFFD;
  // as written under RunOptions::raw_output); empty
  // when the capture was cut short by a time limit (see also
  // RunOptions::pipes_after_exit and RunOptions::keep_output_on_timeout).
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  // True when a stream exceeded RunOptions::max_captured_bytes; the excess
  // was read and dropped.
  bool oversized = false;
  // True when the child exited but a descendant held its output open past
  // the time limit or RunOptions::pipes_after_exit, so the tree was killed;
  // `exit_code` is the child's own.
  bool output_left_open = false;
  // True when an output sink asked to stop (OutputSink::StopRequested) and
  // the tree was killed; `exit_code` is then meaningless.
  bool stopped_early = false;
  // Set under RunOptions::exit_wait_after_input_failure when the input
  // could not be written whole: the write's error. `exited` tells whether
  // the child exited by itself within the wait (then `exit_code` is its own).
  std::optional<std::error_code> input_error{};
  bool exited = true;

  bool operator==(const ProcessResult&) const = default;
};

// Failures are values: SpawnChild's start error ("not_found" or "io", with the
// system's reason in `system`), "cancelled" for the caller's cancellation,
// "too_large" for output over the cap under OversizeMode::kFailRun, or "io"
// for a kill the system refused or output that could not be read.
using ProcessRunResult = Result<ProcessResult>;

class IProcessRunner {
 public:
  virtual ~IProcessRunner() = default;
  // The time limit, RunOptions::pipes_after_exit and the grace after a kill
  // are measured on `clock`, which outlives the run.
  virtual boost::asio::awaitable<ProcessRunResult> RunAsync(std::string file_name, std::vector<std::string> args,
                                                            const Clock& clock, RunOptions options = {},
                                                            CancelToken cancel = {}) = 0;
};

// Stateless: one instance serves any number of overlapping runs.
class ProcessRunner final : public IProcessRunner {
 public:
  // The default cap of each stream; a chatty child cannot exhaust memory.
  static constexpr size_t kMaxCapturedBytes = kDefaultMaxCapturedBytes;
  // After a time-out kill, how long the run waits for the killed child to
  // exit and its pipes to reach their end, both together (a child stuck in
  // the kernel is then left to the exit watch, which reaps it later).
  static constexpr std::chrono::seconds kAfterKillGrace{5};
  // How often RunOptions::track_descendants lists the descendants.
  static constexpr std::chrono::milliseconds kDescendantTrackInterval{500};

  // Await from a coroutine on a single-threaded executor (the event loop).
  // The caller's cancellation is `cancel` or the coroutine's own Asio
  // cancellation.
  boost::asio::awaitable<ProcessRunResult> RunAsync(std::string file_name, std::vector<std::string> args,
                                                    const Clock& clock, RunOptions options = {},
                                                    CancelToken cancel = {}) override;

  // Blocking form for start-up code that has no loop running yet. Never call
  // it on the event loop.
  ProcessRunResult Run(std::string file_name, std::vector<std::string> args, const Clock& clock,
                       RunOptions options = {});
};

}  // namespace drav
