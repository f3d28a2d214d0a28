#include "core/process/process_runner.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"
#include "core/base/utf8.h"
#include "core/process/adopted_child_reaper.h"
#include "core/process/child_exit_watch.h"
#include "core/process/process_spawn.h"
#include "core/process/process_start_token.h"
#include "core/process/process_tree.h"
#include "core/process/reparented_children.h"

namespace drav {

namespace asio = boost::asio;
using SteadyTime = Clock::SteadyTime;

namespace {

constexpr size_t kReadChunk = 16 * 1024;

std::error_code SystemError(int err) { return std::error_code(err, std::system_category()); }

Error FailedWith(std::string_view what, std::error_code code) {
  Error error = Error::Make(ErrorReason::kIo, std::string(what) + ": " + code.message());
  error.system = code;
  return error;
}

// Everything one run shares between its own coroutine, the two pipe readers
// and the exit watcher. Touched on the caller's executor only.
struct RunState {
  RunState(const asio::any_io_executor& executor, SpawnedChild& child, const RunOptions& options, const Clock& clock)
      : pid(child.pid),
        max_bytes(options.max_captured_bytes),
        fail_oversized(options.oversize != OversizeMode::kTruncate),
        keep_oversized(options.oversize == OversizeMode::kKillKeep),
        raw_output(options.raw_output),
        stdout_sink(options.stdout_sink),
        stderr_sink(options.stderr_sink),
        clock(clock),
        cleanup_budget(options.cleanup_budget),
        watch_input(options.exit_wait_after_input_failure.has_value()),
        token(ProcessStartToken::ForPid(child.pid)),
        pidfd(executor),
        stdout_pipe(executor, child.stdout_read.Release()),
        stderr_pipe(executor, child.stderr_read.Release()),
        stdin_pipe(executor),
        wake(executor),
        exit_poll(executor) {
    // The child stays unreaped (a zombie at worst) until the run is over, so
    // its pid and process group id cannot be reused under us meanwhile.
    OpenPidFd(pid, pidfd);
    if (child.stdin_write.valid()) stdin_pipe.assign(child.stdin_write.Release());
    input_done = !options.stdin_bytes.has_value();
  }
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  ~RunState() { Reap(); }

  void Wake() { wake.Set(); }

  // Where the wait after a kill ends: under a clean-up budget the first kill
  // starts it and every later wait shares it.
  SteadyTime GraceEnd() {
    if (!cleanup_budget) return clock.SteadyNow() + ProcessRunner::kAfterKillGrace;
    if (!cleanup_end) cleanup_end = clock.SteadyNow() + *cleanup_budget;
    return *cleanup_end;
  }

  // Only once the exit has been seen, so this never blocks.
  void Reap() {
    if (!exited || reaped) return;
    ReapExitedChild(pid);
    reaped = true;
  }

  const pid_t pid;
  const size_t max_bytes;
  // Over the cap the run stops: failed, or (keep_oversized) with the output.
  const bool fail_oversized;
  const bool keep_oversized;
  const bool raw_output;
  OutputSink* const stdout_sink;
  OutputSink* const stderr_sink;
  const Clock& clock;
  const std::optional<std::chrono::milliseconds> cleanup_budget;
  std::optional<SteadyTime> cleanup_end;
  const bool watch_input;
  const std::optional<std::string> token;
  asio::posix::stream_descriptor pidfd;
  asio::posix::stream_descriptor stdout_pipe;
  asio::posix::stream_descriptor stderr_pipe;
  // Open only while RunOptions::stdin_bytes are being written.
  asio::posix::stream_descriptor stdin_pipe;
  // The run's coroutine sleeps on it; after the caller's cancellation the run
  // still awaits the killed child, through a wait that ignores it.
  Event wake;
  asio::steady_timer exit_poll;

  bool exited = false;
  bool reaped = false;
  int32_t exit_code = 0;
  bool run_over = false;  // the run's coroutine has returned
  bool cancel_requested = false;

  std::string stdout_bytes;
  std::string stderr_bytes;
  bool stdout_done = false;
  bool stderr_done = false;
  bool keep_output = true;
  bool oversized = false;
  std::error_code read_error;
  bool stop_requested = false;
  std::optional<std::error_code> input_error;
  // The input writer is done (or there is none).
  bool input_done = true;

  // Descendants seen while the child ran: pid to start token (the first
  // token seen for a pid stays).
  std::map<pid_t, std::string> survivors;
  // What the child and its descendants carry under track_descendants, so
  // that those orphaned and adopted by us are found after the child exited.
  std::optional<RunMark> mark;
  CancelSource stop_tracking;
};

// Notes the exit without reaping (WNOWAIT); the run reaps once it no longer
// signals the pid or its group, or at once when the run is already over (an
// abandoned wait), so no child is left a zombie.
asio::awaitable<void> WatchExit(std::shared_ptr<RunState> state) {
  const std::optional<int32_t> exit_code = co_await AwaitChildExit(state->pid, state->pidfd, state->exit_poll);
  if (exit_code) {
    state->exit_code = *exit_code;
  } else {
    // Not our child any more (someone reaped it): nothing left to wait for.
    state->exit_code = -1;
    state->reaped = true;
  }
  state->exited = true;
  if (state->run_over) {
    state->Reap();
  } else {
    state->Wake();
  }
}

asio::awaitable<void> ReadPipe(std::shared_ptr<RunState> state, bool is_stdout) {
  asio::posix::stream_descriptor& pipe = is_stdout ? state->stdout_pipe : state->stderr_pipe;
  std::string& bytes = is_stdout ? state->stdout_bytes : state->stderr_bytes;
  OutputSink* const sink = is_stdout ? state->stdout_sink : state->stderr_sink;
  std::array<char, kReadChunk> buffer;
  for (;;) {
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (n > 0 && state->keep_output) {
      if (sink != nullptr) {
        sink->Consume(std::string_view(buffer.data(), n));
        if (!state->stop_requested && sink->StopRequested()) {
          state->stop_requested = true;
          state->Wake();
        }
      } else {
        // Past the cap the bytes are still read, so the child never blocks.
        const size_t room = state->max_bytes - bytes.size();
        if (n > room) {
          state->oversized = true;
          if (state->fail_oversized) state->Wake();
        }
        bytes.append(buffer.data(), std::min(n, room));
      }
    }
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) {
        state->read_error = std::error_code(ec.value(), std::system_category());
      }
      break;
    }
  }
  (is_stdout ? state->stdout_done : state->stderr_done) = true;
  state->Wake();
}

// Writes the input, then closes the pipe: the child sees the end of its
// input. A child that stopped reading (a broken pipe) only ends the write.
asio::awaitable<void> WriteStdin(std::shared_ptr<RunState> state, std::string bytes) {
  if (!bytes.empty()) {
    auto [ec, n] =
        co_await asio::async_write(state->stdin_pipe, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::operation_aborted && !state->run_over) {
      state->input_error = std::error_code(ec.value(), std::system_category());
      state->Wake();
    }
  }
  boost::system::error_code ignored;
  state->stdin_pipe.close(ignored);
  state->input_done = true;
  state->Wake();
}

// Lists the child's descendants every kDescendantTrackInterval until the
// run stops tracking.
asio::awaitable<void> TrackDescendants(std::shared_ptr<RunState> state) {
  if (!state->token) co_return;
  const CancelToken stop = state->stop_tracking.Token();
  while (!stop.IsCancelled()) {
    for (auto& [pid, token] : ProcessTree::Descendants(state->pid, *state->token)) {
      state->survivors.emplace(pid, std::move(token));
    }
    if (!co_await state->clock.Wait(ProcessRunner::kDescendantTrackInterval, stop)) break;
  }
}

// Kills the tracked descendants still alive and the adopted orphans that
// carry the run's mark (those that left the tree before the tracker saw
// them), with their trees, waits for their end within the clean-up budget
// and reaps the adopted ones.
asio::awaitable<void> KillSurvivors(RunState& state) {
  state.stop_tracking.Cancel();
  std::vector<std::pair<pid_t, std::string>> killed;
  for (const auto& [pid, token] : state.survivors) {
    if (ProcessTree::Matches(pid, token)) {
      ProcessTree::Kill(pid, token);
      killed.emplace_back(pid, token);
    }
  }
  if (state.mark) {
    for (auto& orphan : co_await KillMarkedOrphansAsync(state.mark->Value(), state.clock, state.GraceEnd())) {
      killed.push_back(std::move(orphan));
    }
  }
  if (killed.empty()) co_return;
  co_await AwaitProcessesEnded(std::move(killed), state.clock, state.GraceEnd());
  ReparentedChildren::ReapExited();
}

enum class WaitFor { kExit, kReaders };
enum class WaitEnd { kDone, kDeadline, kCancelled, kOversized, kStopped, kInputFailed };

// Sleeps on the wake timer until `what` is done, the deadline on the run's
// clock passes, or (when `caller` is given) the caller cancels.
asio::awaitable<WaitEnd> WaitUntil(RunState& state, WaitFor what, SteadyTime deadline,
                                   const asio::cancellation_state* caller) {
  std::optional<TimeLimit> limit;
  CancelRegistration on_limit;
  if (deadline != SteadyTime::max() && state.clock.SteadyNow() < deadline) {
    limit.emplace(co_await TimeLimit::Start(state.clock, deadline - state.clock.SteadyNow(), CancelToken()));
    on_limit = limit->Token().OnCancel([&state] { state.Wake(); });
  }
  for (;;) {
    // Only the run's own waits stop there; the waits after a kill see it through.
    if (caller != nullptr && state.fail_oversized && state.oversized) co_return WaitEnd::kOversized;
    // Where the input's failure is reported, its writer is awaited with the
    // readers, so that a child that exits without taking its input is told
    // apart from one that took it.
    const bool done = what == WaitFor::kExit
                          ? state.exited
                          : state.stdout_done && state.stderr_done && (!state.watch_input || state.input_done);
    if (done) co_return WaitEnd::kDone;
    // The early ends concern the run's own waits, not those after a kill.
    if (caller != nullptr && state.stop_requested) co_return WaitEnd::kStopped;
    if (caller != nullptr && what == WaitFor::kExit && state.watch_input && state.input_error) {
      co_return WaitEnd::kInputFailed;
    }
    if (caller != nullptr && (state.cancel_requested || caller->cancelled() != asio::cancellation_type::none)) {
      co_return WaitEnd::kCancelled;
    }
    if (state.clock.SteadyNow() >= deadline) co_return WaitEnd::kDeadline;
    state.wake.Reset();
    co_await state.wake.Wait({}, caller != nullptr ? Event::AsioCancellation::kEndsWait
                                                   : Event::AsioCancellation::kIgnored);
  }
}

std::error_code SendKill(RunState& state, bool tree) {
  if (tree) {
    // Descendants that left the group (setsid, setpgid) are found through the
    // process table, children first; the group kill catches the rest,
    // including grandchildren already orphaned by a dead parent.
    if (state.token) ProcessTree::Kill(state.pid, *state.token);
    // Unreaped, the child holds its group's id; once someone else reaped it,
    // that id may name another process's group.
    if (state.reaped) return {};
    if (kill(-state.pid, SIGKILL) != 0 && errno != ESRCH) return SystemError(errno);
    return {};
  }
  if (state.reaped) return {};
  if (kill(state.pid, SIGKILL) != 0 && errno != ESRCH) return SystemError(errno);
  return {};
}

// The wait after the kill is bounded: a child stuck in the kernel is left to
// the exit watch, which reaps it once the run is over.
asio::awaitable<std::error_code> KillAndAwaitExit(RunState& state, bool tree) {
  const SteadyTime grace_end = state.GraceEnd();
  if (std::error_code error = SendKill(state, tree)) co_return error;
  co_await WaitUntil(state, WaitFor::kExit, grace_end, nullptr);
  co_return std::error_code();
}

ProcessResult MakeResult(const RunState& state, bool with_output, bool timed_out);

asio::awaitable<ProcessRunResult> FailOversized(RunState& state) {
  const SteadyTime grace_end = state.GraceEnd();
  if (std::error_code error = co_await KillAndAwaitExit(state, true)) co_return FailedWith("Could not kill the child", error);
  if (state.keep_oversized) {
    // The other stream may still hold bytes the child wrote before the kill.
    co_await WaitUntil(state, WaitFor::kReaders, grace_end, nullptr);
    co_return MakeResult(state, true, false);
  }
  co_return Error::Make(ErrorReason::kTooLarge,
                        "The child's output exceeded " + std::to_string(state.max_bytes) + " bytes.");
}


ProcessResult MakeResult(const RunState& state, bool with_output, bool timed_out) {
  ProcessResult result;
  result.exit_code = state.exit_code;
  if (with_output && state.raw_output) {
    result.stdout_text = state.stdout_bytes;
    result.stderr_text = state.stderr_bytes;
  } else if (with_output) {
    result.stdout_text = json::ToValidUtf8(state.stdout_bytes);
    result.stderr_text = json::ToValidUtf8(state.stderr_bytes);
  }
  result.timed_out = timed_out;
  result.oversized = state.oversized;
  return result;
}

// Ends a run on every path: stops keeping output, closes the pipes unless the
// child was abandoned alive (its readers then drain them to the end so that
// it never blocks or dies of SIGPIPE), and reaps an exited child.
class RunEnd {
 public:
  explicit RunEnd(std::shared_ptr<RunState> state) : state_(std::move(state)) {}
  RunEnd(const RunEnd&) = delete;
  RunEnd& operator=(const RunEnd&) = delete;
  ~RunEnd() {
    state_->run_over = true;
    state_->keep_output = false;
    boost::system::error_code ignored;
    // The writer of an abandoned child's input stops with the run.
    state_->stdin_pipe.close(ignored);
    if (!abandoned_) {
      state_->stdout_pipe.close(ignored);
      state_->stderr_pipe.close(ignored);
    }
    state_->Reap();
  }
  void Abandon() { abandoned_ = true; }

 private:
  std::shared_ptr<RunState> state_;
  bool abandoned_ = false;
};

// An output sink asked to stop: the tree is killed, and what the readers
// take within the grace is still handed to the sinks.
asio::awaitable<ProcessRunResult> StopEarly(RunState& state) {
  if (std::error_code error = co_await KillAndAwaitExit(state, true)) co_return FailedWith("Could not kill the child", error);
  co_await WaitUntil(state, WaitFor::kReaders, state.GraceEnd(), nullptr);
  ProcessResult result = MakeResult(state, true, false);
  result.stopped_early = true;
  co_return result;
}

// The input could not be written whole: the child may still exit by itself
// within the wait; then its tree is killed either way.
asio::awaitable<ProcessRunResult> EndAfterInputFailure(RunState& state, const RunOptions& options, SteadyTime deadline,
                                                       const asio::cancellation_state& caller) {
  const SteadyTime wait_end = std::min(deadline, state.clock.SteadyNow() + *options.exit_wait_after_input_failure);
  const WaitEnd end = co_await WaitUntil(state, WaitFor::kExit, wait_end, &caller);
  const bool exited = state.exited;
  if (std::error_code error = co_await KillAndAwaitExit(state, true)) co_return FailedWith("Could not kill the child", error);
  if (end == WaitEnd::kCancelled) co_return Error::Cancelled();
  co_await WaitUntil(state, WaitFor::kReaders, state.GraceEnd(), nullptr);
  ProcessResult result = MakeResult(state, true, !exited && state.clock.SteadyNow() >= deadline);
  result.input_error = state.input_error;
  result.exited = exited;
  if (!exited) result.exit_code = 0;
  co_return result;
}

asio::awaitable<ProcessRunResult> RunToEnd(std::shared_ptr<RunState> state, const RunOptions& options,
                                           const asio::cancellation_state& caller, RunEnd& run_end) {
  const Clock& clock = state->clock;
  const bool kill_tree_on_cancel = options.cancel_mode == CancelMode::kKillTree;
  const SteadyTime deadline = options.timeout ? clock.SteadyNow() + *options.timeout : SteadyTime::max();

  WaitEnd end = co_await WaitUntil(*state, WaitFor::kExit, deadline, &caller);
  if (end == WaitEnd::kOversized) co_return co_await FailOversized(*state);
  if (end == WaitEnd::kStopped) co_return co_await StopEarly(*state);
  if (end == WaitEnd::kInputFailed) co_return co_await EndAfterInputFailure(*state, options, deadline, caller);
  if (end == WaitEnd::kDone) {
    const SteadyTime readers_deadline =
        options.pipes_after_exit ? std::min(deadline, clock.SteadyNow() + *options.pipes_after_exit) : deadline;
    end = co_await WaitUntil(*state, WaitFor::kReaders, readers_deadline, &caller);
    if (end == WaitEnd::kOversized) co_return co_await FailOversized(*state);
    if (end == WaitEnd::kStopped) co_return co_await StopEarly(*state);
    if (end == WaitEnd::kDone) {
      if (state->read_error) co_return FailedWith("Could not read the child's output", state->read_error);
      ProcessResult result = MakeResult(*state, true, false);
      if (state->watch_input) result.input_error = state->input_error;
      co_return result;
    }
    // Typically a grandchild still holds the pipes open.
    if (end == WaitEnd::kCancelled) {
      if (kill_tree_on_cancel) {
        if (std::error_code error = co_await KillAndAwaitExit(*state, true)) co_return FailedWith("Could not kill the child", error);
      }
      co_return Error::Cancelled();
    }
    const SteadyTime grace_end = state->GraceEnd();
    if (std::error_code error = co_await KillAndAwaitExit(*state, true)) co_return FailedWith("Could not kill the child", error);
    ProcessResult result;
    if (options.pipes_after_exit || options.keep_output_on_timeout) {
      co_await WaitUntil(*state, WaitFor::kReaders, grace_end, &caller);
      result = MakeResult(*state, true, clock.SteadyNow() >= deadline);
    } else {
      result = MakeResult(*state, false, true);
    }
    result.output_left_open = true;
    co_return result;
  }

  // Tested before the time limit, so a cancellation wins over a time-out
  // that came at the same moment.
  if (end == WaitEnd::kCancelled) {
    if (kill_tree_on_cancel) {
      if (std::error_code error = co_await KillAndAwaitExit(*state, true)) co_return FailedWith("Could not kill the child", error);
    } else {
      run_end.Abandon();
    }
    co_return Error::Cancelled();
  }

  const bool tree = options.timeout_kill == TimeoutKillScope::kTree;
  // One grace for the exit and the pipes together.
  const SteadyTime grace_end = state->GraceEnd();
  if (std::error_code error = co_await KillAndAwaitExit(*state, tree)) co_return FailedWith("Could not kill the child", error);
  end = co_await WaitUntil(*state, WaitFor::kReaders, grace_end, &caller);
  co_return MakeResult(*state, end == WaitEnd::kDone || options.keep_output_on_timeout, true);
}

asio::awaitable<ProcessRunResult> RunChild(std::string file_name, std::vector<std::string> args, const Clock& clock,
                                           RunOptions options, CancelToken cancel) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (cancel.IsCancelled() || caller.cancelled() != asio::cancellation_type::none) co_return Error::Cancelled();

  SpawnRequest request{std::move(file_name), std::move(args),
                       options.environment ? *options.environment
                                           : ChildEnvironment(options.env_overlay, options.env_remove),
                       options.working_directory};
  request.pipe_stdin = options.stdin_bytes.has_value();
  std::optional<RunMark> mark;
  if (options.track_descendants) {
    mark = RunMark::New();
    mark->ApplyTo(request.environment);
  }
  auto spawned = SpawnChild(request);
  if (!spawned) co_return spawned.error();

  auto state = std::make_shared<RunState>(executor, *spawned, options, clock);
  state->mark = std::move(mark);
  RunEnd run_end(state);
  Spawn(executor, "child exit watch", WatchExit(state));
  Spawn(executor, "child stdout reader", ReadPipe(state, true));
  Spawn(executor, "child stderr reader", ReadPipe(state, false));
  if (options.stdin_bytes) Spawn(executor, "child stdin writer", WriteStdin(state, std::move(*options.stdin_bytes)));
  if (options.track_descendants) Spawn(executor, "child descendant tracker", TrackDescendants(state));
  CancelRegistration registration = cancel.OnCancel([weak = std::weak_ptr<RunState>(state)] {
    if (auto locked = weak.lock()) {
      locked->cancel_requested = true;
      locked->Wake();
    }
  });

  ProcessRunResult result = co_await RunToEnd(state, options, caller, run_end);
  // Whatever the end, what the child left running is ended too.
  if (options.track_descendants) co_await KillSurvivors(*state);
  co_return result;
}

}  // namespace

asio::awaitable<ProcessRunResult> ProcessRunner::RunAsync(std::string file_name, std::vector<std::string> args,
                                                          const Clock& clock, RunOptions options, CancelToken cancel) {
  // The run reports a cancellation as a value and, under kKillTree, still
  // awaits the child after it; so it must not throw at its own co_awaits. The
  // caller's setting is put back afterwards.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  ProcessRunResult result =
      co_await RunChild(std::move(file_name), std::move(args), clock, std::move(options), std::move(cancel));
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  co_return result;
}

ProcessRunResult ProcessRunner::Run(std::string file_name, std::vector<std::string> args, const Clock& clock,
                                    RunOptions options) {
  auto result =
      RunToCompletion("child process run", RunAsync(std::move(file_name), std::move(args), clock, std::move(options)));
  if (!result) return Error::Make(ErrorReason::kIo, "The child process run failed.");
  return std::move(*result);
}

}  // namespace drav
