#pragma once

// Starting coroutines that nobody awaits, without losing their failures.
//
//   Spawn(executor, "hub keep-alive", KeepAliveAsync());
//
// Every detached task goes through Spawn (no bare asio::detached): a task
// that ends with an exception is reported with its name. A service keeps its
// tasks in a TaskScope, whose Stop() cancels them and then waits for them,
// so nothing of the service runs after it stopped.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

#include "core/async/cancellation.h"

namespace drav {

// Where the failure of a spawned task goes. The logging set-up installs one
// that logs it; until then it is a line on standard error.
using TaskFailureReporter = std::function<void(std::string_view task_name, std::string_view what)>;
void SetTaskFailureReporter(TaskFailureReporter reporter);

// Starts `task` on `executor`; its failure is reported, never rethrown.
void Spawn(const boost::asio::any_io_executor& executor, std::string_view name, boost::asio::awaitable<void> task);

// Runs `task` to its end on a loop of its own on the calling thread: the one
// way for blocking code off the event loop (start-up before the loop runs, a
// pool thread) to run a coroutine. True when the task ended normally; its
// failure is reported as a spawned task's is. Work the task left on the loop
// is dropped with it. Never call it on the event loop.
bool RunToCompletion(std::string_view name, boost::asio::awaitable<void> task);

// The same on `io`, the caller's loop, for a program's main task: the loop
// outlives the call, so work the task left behind (pool work that posts its
// result back when it ends) still finds it. The loop is stopped when the
// task ends. The failure is reported and also handed back, for the caller to
// decide whether it ends the process; null when the task ended normally.
std::exception_ptr RunToCompletion(boost::asio::io_context& io, std::string_view name,
                                   boost::asio::awaitable<void> task);

// Awaits `task` and keeps its value in `out`: a task with a value, for the
// forms that run a task without one.
template <typename T>
boost::asio::awaitable<void> StoreResult(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

// RunToCompletion for a task with a value: none when the task failed.
template <typename T>
std::optional<T> RunToCompletion(std::string_view name, boost::asio::awaitable<T> task) {
  std::optional<T> value;
  RunToCompletion(name, StoreResult(std::move(task), value));
  return value;
}

// Runs `task` so that cancelling `token` also delivers Asio cancellation
// (terminal) to it: the one bridge between CancelToken and Asio's
// cancellation slots. A failure of the task is rethrown at the co_await.
boost::asio::awaitable<void> RunCancellable(boost::asio::awaitable<void> task, CancelToken token);

// The tasks of one service. Loop-only.
class TaskScope {
 public:
  explicit TaskScope(boost::asio::any_io_executor executor);
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  // Delivers cancellation to the tasks still running (it cannot wait for
  // them: call Stop() first).
  ~TaskScope();

  // Starts `task`; Stop() cancels it through Asio cancellation and through
  // Token(). After Stop() began nothing new starts.
  void Spawn(std::string name, boost::asio::awaitable<void> task);

  // Cancelled when Stop() begins.
  CancelToken Token() const;
  size_t Running() const;

  // Cancels every task, then completes once all of them ended.
  boost::asio::awaitable<void> Stop();

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
};

}  // namespace drav
