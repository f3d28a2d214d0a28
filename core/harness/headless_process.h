#pragma once

// One vendor program run to its end without a terminal: its input on
// standard input, every standard-output line handed on, the tail of standard
// error kept, a deadline, the caller's cancellation, and an early stop asked
// for by a standard-error line. Whatever the end, what the program started is
// killed: its tree when the run ends early, and in every case the
// descendants seen while it ran (also those that left its group or hold its
// pipes). All clean-up of one run shares one budget.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/harness/headless_cli_run.h"
#include "core/process/process_runner.h"

namespace drav {

struct HeadlessProcessExit {
  // None when the run was ended (deadline, early stop) rather than exited.
  std::optional<int32_t> exit_code;
  bool timed_out = false;
  bool killed_early = false;
  // The kept tail of standard error.
  std::string stderr_text;

  bool operator==(const HeadlessProcessExit&) const = default;
};

// The last `limit` characters (code points, never a part of one) of the
// lines appended, joined with line feeds.
class StderrTail {
 public:
  explicit StderrTail(size_t limit) : limit_(limit) {}
  void Append(std::string_view line);
  const std::string& Text() const { return text_; }

 private:
  size_t limit_;
  std::string text_;
  size_t chars_ = 0;
};

// The trimmed standard error, or "…" and its last `limit` characters when
// it is longer.
std::string HeadlessStderrTail(std::string_view stderr_text, size_t limit);

// What the caller prepared: no shell is involved.
struct HeadlessStart {
  std::string program;
  std::vector<std::string> args;
  std::string working_directory;
  // "NAME=value" entries: the program's whole environment.
  std::vector<std::string> environment;
};

// Receives the run's lines on the loop, in order per stream.
class IHeadlessOutput {
 public:
  virtual ~IHeadlessOutput() = default;
  virtual void StdoutLine(std::string_view line) = 0;
  // True when the standard-error line means the run should stop at once.
  virtual bool StopsAt(std::string_view stderr_line) = 0;
};

class HeadlessProcess {
 public:
  // The one budget of a run's clean-up, from its first kill.
  static constexpr std::chrono::seconds kCleanupAllowance{2};
  // How long a program that did not take its input may take to exit.
  static constexpr std::chrono::seconds kInputFailureExitWait{1};
  static constexpr size_t kStderrTailChars = 8000;
  // A longer output line is dropped.
  static constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

  explicit HeadlessProcess(IProcessRunner& processes) : processes_(processes) {}

  // What every one-shot run of a vendor program is held to, also by the
  // runners that keep its whole output: its descendants tracked and, with
  // the orphans adopted that carry its run's mark, killed when it ends,
  // within kCleanupAllowance; an input not taken whole reported as the
  // run's input error.
  static void GuardRun(RunOptions& options);

  // Runs `start` with `input` on its standard input (none: no input) and a
  // deadline of `timeout` from now on `clock`. Answers how the run ended;
  // fails with the start's error when the program cannot be started, or
  // "cancelled" (after the clean-up) when `cancel` fires. Notable events go
  // to `log`, one line each.
  boost::asio::awaitable<Result<HeadlessProcessExit>> RunAsync(HeadlessStart start, std::optional<std::string> input,
                                                              IHeadlessOutput& output, std::chrono::milliseconds timeout,
                                                              const Clock& clock, HeadlessLog log,
                                                              CancelToken cancel) const;

  // The text on one log line: line feeds and carriage returns become "\n"
  // (a backslash and an n), other control characters (C0, DEL, C1) are
  // dropped.
  static std::string ForLog(std::string_view text);

 private:
  IProcessRunner& processes_;
};

}  // namespace drav
