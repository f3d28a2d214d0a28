#pragma once

// One agent program running on its own pseudo-terminal, as the terminal
// runtime and the orchestrator see it: a stream of output chunks, writes, a
// window size, an input-mode query, a stop, its exit state and disposal.
// UnixPtyProcess is the real one.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/base/error.h"
#include "core/base/shared.h"

namespace drav {

class IPtyProcess {
 public:
  virtual ~IPtyProcess() = default;

  // The child's pid, which is also its process-group id; 0 for no child.
  virtual int32_t Pid() const = 0;
  // The leader's exit has been observed.
  virtual bool HasExited() const = 0;
  // The exit code (128 + the signal for a signal death); none while running
  // or when the exit was learned only because someone else reaped the child.
  virtual std::optional<int32_t> ExitCode() const = 0;
  // The child's start identity (ProcessStartToken form), when known.
  virtual std::optional<std::string> StartIdentity() const = 0;
  // The terminal is in canonical or CR-translating input mode; false once the
  // terminal is closed.
  virtual bool IsInputCooked() const = 0;

  // The next chunk of output (1 to 4096 bytes), or none once the output has
  // ended or the process is being disposed. When the end is reported, the
  // exit state has been refreshed. Fails with reason "cancelled" when `cancel` (or the awaiting
  // coroutine's cancellation) fires while waiting, or with the reader's "io"
  // error. One consumer at a time.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> ReadOutputAsync(CancelToken cancel = {}) = 0;
  // Output was read ahead and waits to be taken: the next read answers
  // without waiting.
  virtual bool OutputWaiting() const = 0;
  // Writes all of `bytes` to the terminal. Dropped silently once the process
  // is disposed (or disposed meanwhile); otherwise a failed write is an "io"
  // error. Concurrent writes are not ordered against each other.
  virtual boost::asio::awaitable<Result<void>> WriteAsync(std::string bytes) = 0;
  // Sets the window size; nothing once the terminal is closed.
  virtual void Resize(uint16_t cols, uint16_t rows) = 0;
  // SIGTERM to the group, then SIGKILL after `grace` (default 5 s); returns
  // when the exit is seen or the wait after the kill runs out. Read
  // HasExited() afterwards.
  virtual boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::milliseconds> grace = std::nullopt) = 0;
  // Waits at most `limit` (default 5 s) for the exit; never fails.
  virtual boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
  // Stops the child if it still runs, releases its group, ends the reader
  // and closes the terminal. Once; later calls return at once.
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

// What a caller asks to run on a new pseudo-terminal. The program is started
// with this argument vector, never through a shell.
struct PtySpawnOptions {
  // A program name looked up on PATH, or a path (relative ones against
  // working_directory). It is also argv[0], as given.
  std::string file;
  // The arguments after argv[0].
  std::vector<std::string> args;
  std::string working_directory;
  // Set in the child's environment after the scrub; they win over it.
  std::map<std::string, std::string> env_overrides;
  uint16_t cols = 80;
  uint16_t rows = 24;
  // Further variables taken out of the child's environment.
  std::vector<std::string> env_removals;

  bool operator==(const PtySpawnOptions&) const = default;
};

class IPtyProcessFactory {
 public:
  virtual ~IPtyProcessFactory() = default;
  // Starts the program; the awaiting coroutine is resumed on its executor
  // when the spawn is done. Fails with the reason of the failing step.
  virtual boost::asio::awaitable<Result<Shared<IPtyProcess>>> SpawnAsync(PtySpawnOptions options) = 0;
};

}  // namespace drav
