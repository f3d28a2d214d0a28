#pragma once

// One started child that speaks a line protocol over its standard streams:
// stdout is read as lines, lines are written to stdin one at a time, stderr
// is drained in the background into a callback, and the child is ended with
// its whole process tree. Every operation may be called after the child
// exited or after disposal; none of them throws, and no wait outlives its
// time limit or the child.
//
// Loop-only: create it and call it on one single-threaded executor.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/process/line_splitter.h"
#include "core/process/process_spawn.h"

namespace drav {

enum class ChildProcessReason {
  // An operation on a ManagedChildProcess after its disposal.
  kDisposed,
};
constexpr std::string_view ReasonText(ChildProcessReason reason) {
  switch (reason) {
    case ChildProcessReason::kDisposed:
      return "disposed";
  }
  return {};
}

struct ManagedChildLimits {
  // A longer stdout line is dropped whole (see ChildLine::dropped); unbounded
  // lines would let one child exhaust our memory.
  size_t max_stdout_line_bytes = 64 * 1024 * 1024;
  // A longer stderr line is dropped whole and logged with its length.
  size_t max_stderr_line_bytes = 64 * 1024;
};

class ManagedChildProcess {
 public:
  // Receives each non-empty stderr line (valid UTF-8, without its end), on
  // the loop.
  using StderrCallback = std::function<void(std::string_view line)>;

  static constexpr std::chrono::seconds kDefaultTerminateWait{5};
  static constexpr std::chrono::seconds kStderrDrainWait{2};
  // How long disposal waits for the end of the orphans it killed.
  static constexpr std::chrono::seconds kOrphanWait{5};

  // Starts `request` with its stdin on a pipe and wraps the child, which
  // carries a new RunMark (see Mark). The error is the system's reason it
  // could not start (reason "io" or "not_found").
  static Result<std::unique_ptr<ManagedChildProcess>> Start(const boost::asio::any_io_executor& executor,
                                                            SpawnRequest request, const Clock& clock,
                                                            StderrCallback on_stderr, ManagedChildLimits limits = {});

  // Wraps a child started by SpawnChild with SpawnRequest::pipe_stdin, and
  // starts draining its stderr. `clock` must outlive this object.
  ManagedChildProcess(const boost::asio::any_io_executor& executor, SpawnedChild child, const Clock& clock,
                      StderrCallback on_stderr, ManagedChildLimits limits = {});
  ManagedChildProcess(const ManagedChildProcess&) = delete;
  ManagedChildProcess& operator=(const ManagedChildProcess&) = delete;
  // Without a DisposeAsync first, still kills the tree of a running child and
  // stops the drain; it cannot wait for either.
  ~ManagedChildProcess();

  // The child's pid taken at construction.
  pid_t Pid() const;
  // The RunMark value the child and its descendants carry (a child started
  // by Start); empty for a child wrapped here. It finds the descendants
  // orphaned and adopted by us once the child is gone
  // (ReparentedChildren::KillMarked).
  const std::string& Mark() const { return mark_; }
  bool HasExited() const;
  // The exit status (128 + the signal number for a signal) once exited.
  std::optional<int32_t> ExitCode() const;

  // The next stdout line; none at the end of the stream, after a read error
  // or after disposal; the error "cancelled" when `cancel` fired first. One
  // reader at a time.
  boost::asio::awaitable<Result<std::optional<ChildLine>>> ReadLineAsync(CancelToken cancel = {});

  // Writes `line` and "\n" as one piece, after any write in progress. Fails
  // with "disposed" after disposal, "cancelled", or the system's write error
  // (a closed stdin, a child gone).
  boost::asio::awaitable<Result<void>> WriteLineAsync(std::string_view line, CancelToken cancel = {});

  // Closes stdin once no write is in progress; gives up without closing when
  // that takes longer than `timeout`.
  boost::asio::awaitable<void> CloseInputAsync(std::chrono::nanoseconds timeout);

  // Closes stdin at once; a write in progress fails.
  void CloseInputNow();
  // Closes stdout: a read in progress and every later read end.
  void CloseOutput();

  // Completes when the child exited, or after `timeout` when given.
  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> timeout);

  // Kills the child and its whole tree unless it already exited, then waits
  // up to `wait` (default kDefaultTerminateWait) for its exit.
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> wait = std::nullopt);

  // Once: kills the tree of a running child, ends the orphans that carry
  // its mark and that we adopted (after up to kDefaultTerminateWait for the
  // child's exit, which hands them to us, and up to kOrphanWait for theirs),
  // stops the stderr drain (waiting up to kStderrDrainWait for it) and closes
  // the streams.
  boost::asio::awaitable<void> DisposeAsync();

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
  std::string mark_;
};

}  // namespace drav
