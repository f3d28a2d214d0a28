/*
 * Runs a child that is spoken to in lines, on top of ManagedChildProcess. Start connects its
 * stderr to a bounded buffer and the log, ReadLineAsync pulls its output, and WriteLastLine leaves
 * the final input line to a background task. DisposeAsync stops that task before it disposes of
 * the child.
 */
#include "core/process/line_protocol_child.h"

#include <utility>

namespace drav {

namespace asio = boost::asio;

Result<std::unique_ptr<LineProtocolChild>> LineProtocolChild::Start(const asio::any_io_executor& executor,
                                                                    SpawnRequest request, const Clock& clock,
                                                                    Logger logger, std::string protocol) {
  // Shared because the stderr callback is handed over before the LineProtocolChild exists, and
  // both keep using the buffer.
  auto head = std::make_shared<StderrHead>(kStderrHeadBytes);
  auto on_stderr = [head, logger, protocol](std::string_view line) {
    head->Capture(line);
    // The log gets just the protocol and the line's length; the text itself goes to the head
    // buffer.
    logger.Log(kLogStderrShape, protocol, line.size());
  };
  // Set whatever the caller asked for, since the last line is written to this pipe.
  request.pipe_stdin = true;
  Result<std::unique_ptr<ManagedChildProcess>> child =
      ManagedChildProcess::Start(executor, std::move(request), clock, std::move(on_stderr));
  if (!child) return child.error();
  return std::unique_ptr<LineProtocolChild>(
      new LineProtocolChild(executor, std::move(head), std::move(*child), std::move(logger), std::move(protocol)));
}

Error LineProtocolChild::DidNotStart(std::string_view code, std::string_view program, const Error& reason) {
  return Error::Make(ErrorReason::kInvalidOperation,
                     std::string(code) + ": '" + std::string(program) +
                         "' did not start (the start call returned no process: " + reason.message + ").");
}

LineProtocolChild::LineProtocolChild(const asio::any_io_executor& executor, std::shared_ptr<StderrHead> head,
                                     std::unique_ptr<ManagedChildProcess> child, Logger logger, std::string protocol)
    : head_(std::move(head)),
      child_(std::move(child)),
      logger_(std::move(logger)),
      protocol_(std::move(protocol)),
      tasks_(executor) {}

LineProtocolChild::~LineProtocolChild() = default;

asio::awaitable<Result<std::optional<std::string>>> LineProtocolChild::ReadLineAsync(CancelToken cancel) {
  while (true) {
    Result<std::optional<ChildLine>> line = co_await child_->ReadLineAsync(cancel);
    if (!line) co_return line.error();
    if (!*line) co_return std::optional<std::string>();
    // Dropped lines are skipped, so an empty optional means the end of the output and not a gap in
    // it.
    if ((*line)->dropped) continue;
    co_return std::optional<std::string>(std::move((*line)->text));
  }
}

void LineProtocolChild::WriteLastLine(std::string line) {
  // Returns before the line is written. The coroutine takes the line by value, so the text lives
  // as long as the task does.
  tasks_.Spawn(protocol_ + " input line", DeliverLastLineAsync(std::move(line)));
}

asio::awaitable<void> LineProtocolChild::DeliverLastLineAsync(std::string line) {
  Result<void> written = co_await child_->WriteLineAsync(line, tasks_.Token());
  // Cancellation is the normal result of DisposeAsync stopping the task, so it is not logged. The
  // input is closed below whether or not the write succeeded.
  if (!written && !written.error().IsCancelled()) logger_.Log(kLogLastLineNotTaken, protocol_);
  co_await child_->CloseInputAsync(kLastLineCloseWait);
}

asio::awaitable<void> LineProtocolChild::DisposeAsync() {
  // The flag is set before the first suspension, so a second call returns at once, even while the
  // first is still disposing.
  if (std::exchange(disposed_, true)) co_return;
  co_await tasks_.Stop();
  co_await child_->DisposeAsync();
}

}  // namespace drav
