#pragma once

// The `muse serve` child: its standard streams carry the host protocol, and
// the head of its standard error is kept for a failed launch's report and
// never logged (only each line's length is, at debug level).

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/base/error.h"
#include "core/logging/log.h"
#include "core/logging/stderr_head.h"
#include "core/process/managed_child_process.h"

namespace drav {

class Clock;

// What a runtime reaches of its host process.
class IMuseMspProcess {
 public:
  virtual ~IMuseMspProcess() = default;
  virtual ManagedChildProcess& Child() = 0;
  // The captured head of standard error, or none when it wrote nothing.
  virtual std::optional<std::string> Diagnostics() const = 0;
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

class MuseMspProcess final : public IMuseMspProcess {
 public:
  static constexpr LogMessage kLogStderrShape{1498789894, LogLevel::kDebug, "LogStderrShape",
                                              "Muse MSP stderr: {Length} chars"};

  // Starts the child with its standard input on a pipe. A child that does
  // not start fails with "muse_msp_spawn_failed: ...".
  static Result<std::unique_ptr<MuseMspProcess>> Start(const boost::asio::any_io_executor& executor,
                                                       SpawnRequest request, const Clock& clock, Logger logger);

  ManagedChildProcess& Child() override { return *child_; }
  std::optional<std::string> Diagnostics() const override { return head_->Text(); }
  boost::asio::awaitable<void> DisposeAsync() override;

 private:
  MuseMspProcess(std::unique_ptr<ManagedChildProcess> child, std::shared_ptr<StderrHead> head)
      : child_(std::move(child)), head_(std::move(head)) {}

  std::unique_ptr<ManagedChildProcess> child_;
  std::shared_ptr<StderrHead> head_;
};

}  // namespace drav
