/*
 * Runs an agent's child process, feeds its standard-error lines to a bounded tail and to the log,
 * and turns the outcome of waits and kills into results. The line callback and the AcpChildProcess
 * share ownership of the tail, so what the callback stores is what Diagnostics later joins.
 */
#include "daemon/acp/acp_child_process.h"

#include "core/base/utf16_length.h"
#include "daemon/acp/acp_connection.h"

namespace drav {

namespace asio = boost::asio;

namespace {

constexpr LogMessage kLogStderrLineFull{1675235618, LogLevel::kDebug, "LogStderrLineFull", "{Vendor} stderr: {Line}"};
constexpr LogMessage kLogStderrLineShape{1827331652, LogLevel::kDebug, "LogStderrLineShape",
                                         "{Vendor} stderr: {Length} chars"};

}  // namespace

void AcpStderrTail::Capture(std::string_view line) {
  const std::string_view kept = Utf16Prefix(line, kMaxChars);
  const size_t length = Utf16Length(kept);
  if (!first_) first_ = std::string(kept);
  lines_.emplace_back(std::string(kept), length);
  size_ += length + 1;
  // Each line costs its length plus one. A 4096-unit line alone counts 4097, over the limit, but
  // stays because it is the only one; a 10-unit line after it brings the total to 4108, so the
  // long one is dropped and 11 remains.
  while (size_ > kMaxChars && lines_.size() > 1) {
    size_ -= lines_.front().second + 1;
    lines_.pop_front();
  }
}

std::optional<std::string> AcpStderrTail::Joined() const {
  // None means no line was ever captured; a single blank line gives an empty string instead.
  if (lines_.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += lines_[i].first;
  }
  return joined;
}

Result<std::unique_ptr<AcpChildProcess>> AcpChildProcess::Start(const asio::any_io_executor& executor,
                                                                SpawnRequest request, const Clock& clock,
                                                                Logger logger, bool log_full, std::string vendor) {
  auto tail = std::make_shared<AcpStderrTail>();
  auto on_line = [tail, logger = std::move(logger), log_full, vendor = std::move(vendor)](std::string_view line) {
    tail->Capture(line);
    if (log_full) {
      // The level is checked first so that the line isn't cut for a message nobody will see.
      if (logger.IsEnabled(LogLevel::kDebug)) logger.Log(kLogStderrLineFull, vendor, AcpDebugFrameLog::Cap(line));
    } else {
      logger.Log(kLogStderrLineShape, vendor, Utf16Length(line));
    }
  };
  auto child = ManagedChildProcess::Start(executor, std::move(request), clock, std::move(on_line));
  if (!child) return child.error();
  return std::unique_ptr<AcpChildProcess>(
      new AcpChildProcess(std::shared_ptr<ManagedChildProcess>(std::move(*child)), std::move(tail)));
}

// The system may give an exited child's pid to another process, so it is not handed out after the
// exit.
pid_t AcpChildProcess::Pid() const { return child_->HasExited() ? 0 : child_->Pid(); }

asio::awaitable<Result<void>> AcpChildProcess::WaitForExitAsync(std::optional<std::chrono::nanoseconds> limit) {
  co_await child_->WaitForExitAsync(limit);
  // The wait ends the same way on exit and on timeout, so the child's state decides. A child that
  // exits right at the limit counts as exited.
  if (!child_->HasExited()) co_return Error::Cancelled("The child did not exit within its time limit.");
  co_return Result<void>();
}

asio::awaitable<Result<void>> AcpChildProcess::TerminateAsync(std::optional<std::chrono::nanoseconds> grace) {
  if (child_->HasExited()) co_return Result<void>();
  co_await child_->TerminateAsync(grace);
  if (!child_->HasExited()) co_return Error::Cancelled("The child did not exit within its grace after the kill.");
  co_return Result<void>();
}

asio::awaitable<void> AcpChildProcess::DisposeAsync() { co_await child_->DisposeAsync(); }

}  // namespace drav
