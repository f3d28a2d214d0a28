#pragma once

// One hosted child that speaks a line protocol over its standard streams:
// its owner writes lines to its stdin and reads its stdout line by line,
// while the first kStderrHeadBytes of its standard error are kept for the
// owner's failure reports. A stderr line's content is never logged, only
// its length in bytes, at debug level. The protocol itself (argument lists,
// messages) belongs to the owner. Loop-only, like the ManagedChildProcess it
// owns.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/async/spawn.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "core/logging/stderr_head.h"
#include "core/process/managed_child_process.h"
#include "core/process/process_spawn.h"

namespace drav {

class LineProtocolChild {
 public:
  static constexpr size_t kStderrHeadBytes = 4096;
  static constexpr std::chrono::seconds kLastLineCloseWait{5};
  static constexpr LogMessage kLogStderrShape{1498789894, LogLevel::kDebug, "LogStderrShape",
                                              "{Protocol} stderr: {Length} bytes"};
  static constexpr LogMessage kLogLastLineNotTaken{1219630741, LogLevel::kDebug, "LogLastLineNotTaken",
                                                   "{Protocol}: the child did not take its input line."};

  // Starts `request` with its stdin on a pipe. `protocol` names the child in
  // the log lines ("Pi RPC"). The error is the system's reason it could not
  // start (see DidNotStart).
  static Result<std::unique_ptr<LineProtocolChild>> Start(const boost::asio::any_io_executor& executor,
                                                          SpawnRequest request, const Clock& clock, Logger logger,
                                                          std::string protocol);

  // The owner's start failure: "<code>: '<program>' did not start (the start
  // call returned no process: <the system's reason>)."
  static Error DidNotStart(std::string_view code, std::string_view program, const Error& reason);

  LineProtocolChild(const LineProtocolChild&) = delete;
  LineProtocolChild& operator=(const LineProtocolChild&) = delete;
  ~LineProtocolChild();

  pid_t Pid() const { return child_->Pid(); }
  bool HasExited() const { return child_->HasExited(); }
  std::optional<int32_t> ExitCode() const { return child_->ExitCode(); }

  // The next stdout line (an unterminated last line included); none at the
  // end of the output or after disposal; "cancelled" when `cancel` fired
  // first. A line over the managed child's limit is skipped. One reader.
  boost::asio::awaitable<Result<std::optional<std::string>>> ReadLineAsync(CancelToken cancel = {});

  // Writes `line` and "\n" as one piece, after any write in progress.
  boost::asio::awaitable<Result<void>> WriteLineAsync(std::string_view line, CancelToken cancel = {}) {
    return child_->WriteLineAsync(line, std::move(cancel));
  }
  // Closes stdin once no write is in progress, giving up after `timeout`.
  boost::asio::awaitable<void> CloseInputAsync(std::chrono::nanoseconds timeout) {
    return child_->CloseInputAsync(timeout);
  }
  // For a child whose whole input is one line: writes `line` in the
  // background, then closes stdin, so that a child that never reads holds up
  // neither its reader nor its owner. Disposal ends the delivery.
  void WriteLastLine(std::string line);

  boost::asio::awaitable<void> WaitForExitAsync(std::optional<std::chrono::nanoseconds> timeout) {
    return child_->WaitForExitAsync(timeout);
  }
  // Kills the whole tree unless the child exited, then waits up to `wait`.
  boost::asio::awaitable<void> TerminateAsync(std::optional<std::chrono::nanoseconds> wait = std::nullopt) {
    return child_->TerminateAsync(wait);
  }
  // Once: ends a delivery in progress, then the managed child's disposal,
  // which waits for the stderr drain, so that the head is whole after it.
  boost::asio::awaitable<void> DisposeAsync();

  // The head of standard error, and of whatever the owner added to it; none
  // when nothing was captured.
  std::optional<std::string> StderrText() const { return head_->Text(); }
  // Adds a line the child wrote elsewhere that tells about a failure (its
  // own text among the protocol's lines) to the head.
  void AddToHead(std::string_view line) { head_->Capture(line); }

 private:
  LineProtocolChild(const boost::asio::any_io_executor& executor, std::shared_ptr<StderrHead> head,
                    std::unique_ptr<ManagedChildProcess> child, Logger logger, std::string protocol);
  boost::asio::awaitable<void> DeliverLastLineAsync(std::string line);

  std::shared_ptr<StderrHead> head_;
  std::unique_ptr<ManagedChildProcess> child_;
  Logger logger_;
  const std::string protocol_;
  bool disposed_ = false;
  // Last: the delivery uses the members above.
  TaskScope tasks_;
};

}  // namespace drav
