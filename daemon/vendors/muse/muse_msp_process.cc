/*
 * Starts the host process with a line sink on its standard error, and wraps the child and the
 * captured head in one object. A failed start becomes an error that carries the program's file
 * name and the underlying message.
 */
#include "daemon/vendors/muse/muse_msp_process.h"

#include <utility>

#include "core/base/utf16_length.h"
#include "core/fs/path_text.h"

namespace drav {

Result<std::unique_ptr<MuseMspProcess>> MuseMspProcess::Start(const boost::asio::any_io_executor& executor,
                                                              SpawnRequest request, const Clock& clock, Logger logger) {
  auto head = std::make_shared<StderrHead>(StderrHead::kDefaultCapacity, StderrHead::Cut::kFillExactly);
  // The callback and the returned object share the head, so what is captured here is what
  // Diagnostics reads later.
  auto on_line = [head, logger = std::move(logger)](std::string_view line) {
    head->Capture(line);
    if (logger.IsEnabled(LogLevel::kDebug)) logger.Log(kLogStderrShape, Utf16Length(line));
  };
  // Copied out before request is moved into the child's start, because the failure message still
  // needs it.
  const std::string program = std::string(FileNamePart(request.file_name));
  request.pipe_stdin = true;
  auto child = ManagedChildProcess::Start(executor, std::move(request), clock, std::move(on_line));
  if (!child) {
    return Error::Make(ErrorReason::kInvalidOperation,
                       "muse_msp_spawn_failed: '" + program +
                           "' did not start (the start call returned no process: " + child.error().message + ").");
  }
  return std::unique_ptr<MuseMspProcess>(new MuseMspProcess(std::move(*child), std::move(head)));
}

boost::asio::awaitable<void> MuseMspProcess::DisposeAsync() { co_await child_->DisposeAsync(); }

}  // namespace drav
