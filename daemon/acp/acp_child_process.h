#pragma once

// What an ACP runtime sees of its agent's child process: pid, exit, waits,
// the tree kill, and a short tail of what the child wrote to standard error
// for diagnostics. Every standard-error line is logged, in full (cut) with
// the debug-frames switch, else by its length only, so a child's prompts and
// file contents never reach our logs unless the operator asks for them.
// The child's stdin and stdout belong to the AcpConnection built on Child().

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/async/clock.h"
#include "core/base/error.h"
#include "core/logging/log.h"
#include "core/process/managed_child_process.h"

namespace drav {

class IAcpProcess {
 public:
  virtual ~IAcpProcess() = default;
  // The pid while the child runs; 0 once it exited.
  virtual pid_t Pid() const = 0;
  virtual bool HasExited() const = 0;
  virtual std::optional<int32_t> ExitCode() const = 0;
  // The stored standard-error tail, lines joined by "\n"; none when no line
  // was stored.
  virtual std::optional<std::string> Diagnostics() const = 0;
  // "cancelled" when `limit` passes first; the child keeps running.
  virtual boost::asio::awaitable<Result<void>> WaitForExitAsync(
      std::optional<std::chrono::nanoseconds> limit = std::nullopt) = 0;
  // Kills the whole tree unless the child exited, then waits up to `grace`
  // (5 s by default); "cancelled" when it has not exited by then.
  virtual boost::asio::awaitable<Result<void>> TerminateAsync(
      std::optional<std::chrono::nanoseconds> grace = std::nullopt) = 0;
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

// The bounded tail of standard-error lines, in UTF-16 units: at most
// kMaxChars over the stored lines (each counted with one more for its line
// feed), but the newest line always stays, cut to kMaxChars. The child's
// first line is kept beside it, cut the same way: a program that refuses
// its arguments says why there.
class AcpStderrTail {
 public:
  static constexpr size_t kMaxChars = 4096;
  void Capture(std::string_view line);
  std::optional<std::string> Joined() const;
  const std::optional<std::string>& First() const { return first_; }

 private:
  std::deque<std::pair<std::string, size_t>> lines_;  // text, UTF-16 length
  size_t size_ = 0;
  std::optional<std::string> first_;
};

class AcpChildProcess final : public IAcpProcess {
 public:
  // Starts `request` with all three streams on pipes. `vendor` names the
  // vendor in the log lines; `log_full` is the debug-frames switch.
  static Result<std::unique_ptr<AcpChildProcess>> Start(const boost::asio::any_io_executor& executor,
                                                        SpawnRequest request, const Clock& clock, Logger logger,
                                                        bool log_full, std::string vendor);

  pid_t Pid() const override;
  bool HasExited() const override { return child_->HasExited(); }
  std::optional<int32_t> ExitCode() const override { return child_->ExitCode(); }
  std::optional<std::string> Diagnostics() const override { return tail_->Joined(); }
  boost::asio::awaitable<Result<void>> WaitForExitAsync(
      std::optional<std::chrono::nanoseconds> limit = std::nullopt) override;
  boost::asio::awaitable<Result<void>> TerminateAsync(
      std::optional<std::chrono::nanoseconds> grace = std::nullopt) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  // The managed child whose stdin and stdout carry the conversation.
  const std::shared_ptr<ManagedChildProcess>& Child() const { return child_; }
  // The stored standard error; it outlives this object for whoever keeps it.
  std::shared_ptr<const AcpStderrTail> StderrTail() const { return tail_; }

 private:
  AcpChildProcess(std::shared_ptr<ManagedChildProcess> child, std::shared_ptr<AcpStderrTail> tail)
      : child_(std::move(child)), tail_(std::move(tail)) {}

  std::shared_ptr<ManagedChildProcess> child_;
  std::shared_ptr<AcpStderrTail> tail_;
};

}  // namespace drav
