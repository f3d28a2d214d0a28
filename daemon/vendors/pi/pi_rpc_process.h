#pragma once

// One started `pi --mode rpc` child: its line streams (ManagedChildProcess)
// and the head of its standard error, kept for launch-failure reports. A
// stderr line's content is never logged, only its length. Loop-only.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "core/logging/stderr_head.h"
#include "core/process/managed_child_process.h"
#include "core/process/process_spawn.h"

namespace drav {

class PiRpcProcess {
 public:
  static constexpr size_t kStderrCapacity = 4096;
  static constexpr LogMessage kLogStderrShape{1498789894, LogLevel::kDebug, "LogStderrShape",
                                              "Pi RPC stderr: {Length} chars"};

  // Starts `request` (its stdin on a pipe). The error is the system's reason
  // it could not start.
  static Result<std::unique_ptr<PiRpcProcess>> Start(const boost::asio::any_io_executor& executor, SpawnRequest request,
                                                     const Clock& clock, Logger logger);

  ManagedChildProcess& Child() { return *child_; }
  // The first stderr lines, or none.
  std::optional<std::string> StderrText() const { return stderr_->Text(); }

  boost::asio::awaitable<void> DisposeAsync() { co_await child_->DisposeAsync(); }

 private:
  PiRpcProcess(std::shared_ptr<StderrHead> head, std::unique_ptr<ManagedChildProcess> child)
      : stderr_(std::move(head)), child_(std::move(child)) {}

  std::shared_ptr<StderrHead> stderr_;
  std::unique_ptr<ManagedChildProcess> child_;
};

}  // namespace drav
