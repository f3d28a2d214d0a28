#pragma once

// One `agy` child of one turn, a line-protocol child: its prompt is its one
// input line, after which its input is closed, so the child sees exactly one
// line and end of input. Its output lines are read one at a time; any output
// line that is not a JSON object joins its standard-error head as the turn's
// diagnostics. Loop-only.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/cancellation.h"
#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "core/process/line_protocol_child.h"
#include "core/process/process_spawn.h"

namespace drav {

// The start of a turn child's diagnostic output, for a failed first turn.
class IAgyTurnDiagnostics {
 public:
  virtual ~IAgyTurnDiagnostics() = default;
  // None when nothing was captured.
  virtual std::optional<std::string> DiagnosticHead() const = 0;
};

// What the runtime does with one turn child.
class IAgyTurnProcess : public IAgyTurnDiagnostics {
 public:
  // The next stdout line; none at the end of the output; "cancelled" when
  // `cancel` fired first.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> ReadLineAsync(CancelToken cancel) = 0;
  virtual pid_t Pid() const = 0;
  virtual bool HasExited() const = 0;
  virtual std::optional<int> ExitCode() const = 0;
  virtual boost::asio::awaitable<void> WaitForExitAsync(std::chrono::nanoseconds timeout) = 0;
  // Kills the whole tree, then waits at most `wait` for the exit.
  virtual boost::asio::awaitable<void> TerminateAsync(std::chrono::nanoseconds wait) = 0;
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

// What the factory's spawner receives for one turn.
struct AgyTurnSpawn {
  SpawnRequest request;
  std::string prompt;
};

class AgyTurnProcess final : public IAgyTurnProcess {
 public:
  static constexpr size_t kStderrCapacity = LineProtocolChild::kStderrHeadBytes;
  static constexpr std::string_view kProtocol = "Antigravity turn";

  // The prompt line: {"event":"user","message":{"role":"user","content":<prompt>}}.
  static std::string InputLine(std::string_view prompt);

  // Starts the child and begins delivering `spawn.prompt`. Fails with
  // "antigravity_turn_spawn_failed: '<program>' did not start (...)."
  static Result<std::unique_ptr<AgyTurnProcess>> Start(const boost::asio::any_io_executor& executor, AgyTurnSpawn spawn,
                                                       const Clock& clock, Logger logger);

  boost::asio::awaitable<Result<std::optional<std::string>>> ReadLineAsync(CancelToken cancel) override;
  pid_t Pid() const override { return child_->Pid(); }
  bool HasExited() const override { return child_->HasExited(); }
  std::optional<int> ExitCode() const override { return child_->ExitCode(); }
  boost::asio::awaitable<void> WaitForExitAsync(std::chrono::nanoseconds timeout) override {
    co_await child_->WaitForExitAsync(timeout);
  }
  boost::asio::awaitable<void> TerminateAsync(std::chrono::nanoseconds wait) override {
    co_await child_->TerminateAsync(wait);
  }
  boost::asio::awaitable<void> DisposeAsync() override { co_await child_->DisposeAsync(); }
  std::optional<std::string> DiagnosticHead() const override { return child_->StderrText(); }

 private:
  explicit AgyTurnProcess(std::unique_ptr<LineProtocolChild> child) : child_(std::move(child)) {}

  std::unique_ptr<LineProtocolChild> child_;
};

}  // namespace drav
