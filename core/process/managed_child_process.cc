/*
 * Runs one child process: hands out its stdout line by line, writes lines to its stdin, drains its
 * stderr into a callback and kills its tree. The public object is a handle on a shared State,
 * which the exit watch and the stderr drain, both started by the constructor, hold as well, so
 * they can finish after the handle is gone. The watch reports through `exited` and `exited_event`,
 * the drain through `drain_done`, and writers take turns through `write_free`. No locks are used:
 * code between two co_awaits runs undisturbed on the one loop.
 */
#include "core/process/managed_child_process.h"

#include <signal.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/base/utf8.h"
#include "core/logging/log.h"
#include "core/process/adopted_child_reaper.h"
#include "core/process/child_exit_watch.h"
#include "core/process/line_splitter.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "core/process/reparented_children.h"

namespace drav {

namespace asio = boost::asio;

namespace {

asio::mutable_buffer AsBuffer(std::span<char> room) { return asio::buffer(room.data(), room.size()); }

constexpr LogMessage kLogStderrLineDropped{1182417564, LogLevel::kWarning, "StderrLineDropped",
                                           "Child {Pid}: dropped a standard-error line of {Length} bytes"};

const Logger& ManagedChildLog() {
  static const Logger logger = LoggerFactory::Instance().CreateLogger("drav.process.managed_child");
  return logger;
}

Error StdinWriteError(const boost::system::error_code& ec) {
  Error error = Error::Make(ErrorReason::kIo, "Writing to the child's standard input failed: " + ec.message());
  error.system = std::error_code(ec.value(), std::system_category());
  return error;
}

Error DisposedError() { return Error::Make(ChildProcessReason::kDisposed, "The child process was disposed."); }


}  // namespace

struct ManagedChildProcess::State {
  State(const asio::any_io_executor& executor, SpawnedChild& child, const Clock& clock, StderrCallback on_stderr,
        ManagedChildLimits limits)
      : executor(executor),
        clock(clock),
        on_stderr(std::move(on_stderr)),
        pid(child.pid > 0 ? child.pid : 0),
        token(pid > 0 ? ProcessStartToken::ForPid(pid) : std::nullopt),
        pidfd(executor),
        exit_poll(executor),
        stdin_pipe(executor),
        stdout_pipe(executor),
        stderr_pipe(executor),
        exited_event(executor),
        drain_done(executor),
        write_free(executor),
        stdout_lines(limits.max_stdout_line_bytes),
        stderr_lines(limits.max_stderr_line_bytes) {
    if (child.stdin_write.valid()) stdin_pipe.assign(child.stdin_write.Release());
    if (child.stdout_read.valid()) stdout_pipe.assign(child.stdout_read.Release());
    if (child.stderr_read.valid()) stderr_pipe.assign(child.stderr_read.Release());
    if (pid > 0) OpenPidFd(pid, pidfd);
    // Starts set, which means that no write is in progress; otherwise the first writer would wait
    // for a turn nobody gives back.
    write_free.Set();
  }

  void KillTree() {
    // With pid 0 the calls below would become kill(0, SIGKILL), which hits our own process group.
    if (exited || pid <= 0) return;
    // Descendants that left the group are found through the process table;
    // the group kill catches the rest. The child is unreaped until the exit
    // watch saw its exit, so neither id can belong to a stranger.
    if (token) ProcessTree::Kill(pid, *token);
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
  }

  void CloseStreams() {
    boost::system::error_code ignored;
    stdin_pipe.close(ignored);
    stdout_pipe.close(ignored);
    stderr_pipe.close(ignored);
  }

  asio::any_io_executor executor;
  const Clock& clock;
  StderrCallback on_stderr;
  const pid_t pid;
  // Initialised from `pid`, so it must stay declared after it. Empty without a pid or when no
  // token was found; KillTree then skips the process table.
  const std::optional<std::string> token;
  asio::posix::stream_descriptor pidfd;
  asio::steady_timer exit_poll;
  asio::posix::stream_descriptor stdin_pipe;
  asio::posix::stream_descriptor stdout_pipe;
  asio::posix::stream_descriptor stderr_pipe;
  Event exited_event;
  Event drain_done;
  Event write_free;
  CancelSource drain_cancel;
  LineSplitter stdout_lines;
  LineSplitter stderr_lines;
  bool stdout_at_end = false;
  bool exited = false;
  // Can stay empty even after the exit: when there was no child, or when the wait gave no status.
  std::optional<int32_t> exit_code;
  bool disposed = false;
};

namespace {

using ManagedState = ManagedChildProcess::State;

// Without a pid it reports the exit at once, so that waiters are released instead of running into
// their time limits.
asio::awaitable<void> WatchManagedExit(std::shared_ptr<ManagedState> state) {
  if (state->pid > 0) {
    state->exit_code = co_await AwaitChildExit(state->pid, state->pidfd, state->exit_poll);
    // No co_await separates the reap from setting `exited`, so KillTree cannot run in between and
    // signal a pid already given back to the system.
    if (state->exit_code) ReapExitedChild(state->pid);
  }
  state->exited = true;
  boost::system::error_code ignored;
  state->pidfd.close(ignored);
  state->exited_event.Set();
}

// Hands the outcome back through references, so the caller's `ec` and `n` must outlive the read.
asio::awaitable<void> ReadSomeInto(asio::posix::stream_descriptor& pipe, asio::mutable_buffer buffer,
                               boost::system::error_code& ec, size_t& n) {
  std::tie(ec, n) = co_await pipe.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
}

// Empties the splitter before each read, so a read that brought several lines delivers them all.
// For "a\nb" and then the end of the stream, "a" is delivered, `at_end` makes Next give out the
// unterminated "b", and the following pass finds nothing and leaves the loop.
asio::awaitable<void> DrainManagedStderr(std::shared_ptr<ManagedState> state, CancelToken cancel) {
  // Wakes a read that is waiting; the loop condition alone would be tested only after the child
  // wrote more.
  CancelRegistration on_cancel = cancel.OnCancel([&state] {
    boost::system::error_code ignored;
    state->stderr_pipe.cancel(ignored);
  });
  bool at_end = false;
  while (!cancel.IsCancelled()) {
    if (std::optional<ChildLine> line = state->stderr_lines.Next(at_end)) {
      if (line->dropped) {
        ManagedChildLog().Log(kLogStderrLineDropped, state->pid, line->length);
      } else if (!line->text.empty() && state->on_stderr) {
        state->on_stderr(line->text);
      }
      continue;
    }
    if (at_end || !state->stderr_pipe.is_open()) break;
    boost::system::error_code ec;
    size_t n = 0;
    co_await ReadSomeInto(state->stderr_pipe, AsBuffer(state->stderr_lines.Prepare()), ec, n);
    state->stderr_lines.Commit(n);
    if (ec == asio::error::eof) {
      at_end = true;
    } else if (ec) {
      break;
    }
  }
  // Reached by each way out of the loop, because DisposeAsync waits for it.
  state->drain_done.Set();
}

// The array is copied into this frame but the bytes it points to are not, so they must stay valid
// until the write ends. async_write repeats partial writes until both buffers are out or an error
// comes.
asio::awaitable<void> WriteLineBuffers(asio::posix::stream_descriptor& pipe, std::array<asio::const_buffer, 2> buffers,
                               boost::system::error_code& ec) {
  std::tie(ec, std::ignore) = co_await asio::async_write(pipe, buffers, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

Result<std::unique_ptr<ManagedChildProcess>> ManagedChildProcess::Start(const asio::any_io_executor& executor,
                                                                        SpawnRequest request, const Clock& clock,
                                                                        StderrCallback on_stderr,
                                                                        ManagedChildLimits limits) {
  request.pipe_stdin = true;
  // Put into the environment before the spawn, so that descendants inherit it and disposal can
  // find those that outlive the child.
  const RunMark mark = RunMark::New();
  mark.ApplyTo(request.environment);
  auto child = SpawnChild(request);
  if (!child) return child.error();
  auto process =
      std::make_unique<ManagedChildProcess>(executor, std::move(*child), clock, std::move(on_stderr), limits);
  process->mark_ = mark.Value();
  return process;
}

ManagedChildProcess::ManagedChildProcess(const asio::any_io_executor& executor, SpawnedChild child,
                                         const Clock& clock, StderrCallback on_stderr, ManagedChildLimits limits)
    : state_(std::make_shared<State>(executor, child, clock, std::move(on_stderr), limits)) {
  Spawn(executor, "managed child exit watch", WatchManagedExit(state_));
  Spawn(executor, "managed child stderr drain", DrainManagedStderr(state_, state_->drain_cancel.Token()));
}

ManagedChildProcess::~ManagedChildProcess() {
  // The drain and the exit watch hold the state; they end on their own once
  // the streams are closed and the killed child has exited.
  state_->on_stderr = nullptr;
  // After a disposal the rest is already done. The callback is cleared before this test because a
  // drain that outlasted disposal's wait could still call it.
  if (state_->disposed) return;
  state_->disposed = true;
  state_->KillTree();
  state_->drain_cancel.Cancel();
  state_->CloseStreams();
}

pid_t ManagedChildProcess::Pid() const { return state_->pid; }
bool ManagedChildProcess::HasExited() const { return state_->exited; }
std::optional<int32_t> ManagedChildProcess::ExitCode() const {
  return state_->exited ? state_->exit_code : std::nullopt;
}

// Looks for a buffered line before testing `cancel` or the pipe, so lines already read are still
// handed out after a cancellation or CloseOutput, though not after disposal. One read of "a\nb\n"
// serves two calls: the second returns "b" without touching the pipe.
asio::awaitable<Result<std::optional<ChildLine>>> ManagedChildProcess::ReadLineAsync(CancelToken cancel) {
  std::shared_ptr<State> state = state_;
  for (;;) {
    if (state->disposed) co_return std::nullopt;
    if (std::optional<ChildLine> line = state->stdout_lines.Next(state->stdout_at_end)) co_return std::move(line);
    if (state->stdout_at_end || !state->stdout_pipe.is_open()) co_return std::nullopt;
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    boost::system::error_code ec;
    size_t n = 0;
    co_await RunCancellable(ReadSomeInto(state->stdout_pipe, AsBuffer(state->stdout_lines.Prepare()), ec, n), cancel);
    state->stdout_lines.Commit(n);
    if (ec == asio::error::eof) {
      state->stdout_at_end = true;
    } else if (ec) {
      // A cancelled read leaves the pipe open and the bytes received so far in the splitter, so a
      // later call carries on from there.
      if (cancel.IsCancelled()) co_return Error::Cancelled();
      // A read error or a closed stream ends the lines quietly.
      boost::system::error_code ignored;
      state->stdout_pipe.close(ignored);
      co_return std::nullopt;
    }
  }
}

asio::awaitable<Result<void>> ManagedChildProcess::WriteLineAsync(std::string_view line, CancelToken cancel) {
  std::shared_ptr<State> state = state_;
  if (state->disposed) co_return DisposedError();
  // A loop, since several writers may wait for the same turn and another may have taken it before
  // this one resumes. Nothing suspends between the last test and Reset, so one writer at a time
  // gets through.
  while (!state->write_free.IsSet()) {
    if (!co_await state->write_free.Wait(cancel)) co_return Error::Cancelled();
  }
  if (state->disposed) co_return DisposedError();
  if (cancel.IsCancelled()) co_return Error::Cancelled();
  state->write_free.Reset();
  boost::system::error_code ec;
  if (!state->stdin_pipe.is_open()) {
    ec = asio::error::bad_descriptor;
  } else {
    static constexpr char kNewline = '\n';
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(line), asio::buffer(&kNewline, 1)};
    co_await RunCancellable(WriteLineBuffers(state->stdin_pipe, buffers, ec), cancel);
  }
  // Given back before the outcome is examined, so that a failed or cancelled write also lets the
  // next writer in.
  state->write_free.Set();
  if (ec) {
    if (cancel.IsCancelled()) co_return Error::Cancelled();
    co_return StdinWriteError(ec);
  }
  co_return Result<void>();
}

asio::awaitable<void> ManagedChildProcess::CloseInputAsync(std::chrono::nanoseconds timeout) {
  std::shared_ptr<State> state = state_;
  if (state->disposed) co_return;
  if (!state->write_free.IsSet()) {
    // One limit covers all rounds of the loop, so writers that keep taking the turn cannot stretch
    // the wait past `timeout`.
    TimeLimit limit = co_await TimeLimit::Start(state->clock, timeout, CancelToken());
    while (!state->write_free.IsSet()) {
      if (!co_await state->write_free.Wait(limit.Token())) co_return;
    }
  }
  if (state->disposed) co_return;
  boost::system::error_code ignored;
  state->stdin_pipe.close(ignored);
}

void ManagedChildProcess::CloseInputNow() {
  boost::system::error_code ignored;
  state_->stdin_pipe.close(ignored);
}

void ManagedChildProcess::CloseOutput() {
  boost::system::error_code ignored;
  state_->stdout_pipe.close(ignored);
}

asio::awaitable<void> ManagedChildProcess::WaitForExitAsync(std::optional<std::chrono::nanoseconds> timeout) {
  std::shared_ptr<State> state = state_;
  if (state->exited) co_return;
  if (!timeout) {
    co_await state->exited_event.Wait();
    co_return;
  }
  TimeLimit limit = co_await TimeLimit::Start(state->clock, *timeout, CancelToken());
  co_await state->exited_event.Wait(limit.Token());
}

// Leaves the streams open, so output the child wrote before the kill can still be read.
asio::awaitable<void> ManagedChildProcess::TerminateAsync(std::optional<std::chrono::nanoseconds> wait) {
  std::shared_ptr<State> state = state_;
  if (state->exited) co_return;
  state->KillTree();
  co_await WaitForExitAsync(wait.value_or(kDefaultTerminateWait));
}

// The time limits add up to 12 seconds at worst: 5 for the child's exit, 5 for the orphans and 2
// for the drain. A second call returns at once, without waiting for the first to finish.
asio::awaitable<void> ManagedChildProcess::DisposeAsync() {
  std::shared_ptr<State> state = state_;
  if (state->disposed) co_return;
  state->disposed = true;
  const std::string mark = mark_;
  state->KillTree();
  state->drain_cancel.Cancel();
  // What the child left in a session of its own was handed to us when the
  // child exited; it carries the child's mark.
  if (!mark.empty() && ReparentedChildren::Adopting()) {
    if (!state->exited) {
      TimeLimit limit = co_await TimeLimit::Start(state->clock, kDefaultTerminateWait, CancelToken());
      co_await state->exited_event.Wait(limit.Token());
    }
    (void)co_await EndMarkedOrphansAsync(mark, state->clock, kOrphanWait);
  }
  if (!state->drain_done.IsSet()) {
    TimeLimit limit = co_await TimeLimit::Start(state->clock, kStderrDrainWait, CancelToken());
    co_await state->drain_done.Wait(limit.Token());
  }
  state->CloseStreams();
}

}  // namespace drav
