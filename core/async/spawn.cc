#include "core/async/spawn.h"

#include <cstdio>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/event.h"
#include "core/base/type_name.h"

namespace drav {

namespace asio = boost::asio;

namespace {

std::mutex& ReporterMutex() {
  static std::mutex mutex;
  return mutex;
}

TaskFailureReporter& Reporter() {
  static TaskFailureReporter reporter;
  return reporter;
}

void Report(std::string_view name, const std::exception_ptr& failure) {
  const std::string what = Describe(failure);
  TaskFailureReporter reporter;
  {
    std::lock_guard lock(ReporterMutex());
    reporter = Reporter();
  }
  if (reporter) {
    reporter(name, what);
  } else {
    std::fprintf(stderr, "task '%.*s' failed: %s\n", static_cast<int>(name.size()), name.data(), what.c_str());
  }
}

}  // namespace

void SetTaskFailureReporter(TaskFailureReporter reporter) {
  std::lock_guard lock(ReporterMutex());
  Reporter() = std::move(reporter);
}

void Spawn(const asio::any_io_executor& executor, std::string_view name, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [name = std::string(name)](std::exception_ptr failure) {
    if (failure) Report(name, failure);
  });
}

bool RunToCompletion(std::string_view name, asio::awaitable<void> task) {
  asio::io_context io;
  return !RunToCompletion(io, name, std::move(task));
}

std::exception_ptr RunToCompletion(asio::io_context& io, std::string_view name, asio::awaitable<void> task) {
  std::exception_ptr failed;
  asio::co_spawn(io, std::move(task), [&, name = std::string(name)](std::exception_ptr failure) {
    if (failure) Report(name, failure);
    failed = failure;
    io.stop();
  });
  io.run();
  return failed;
}

asio::awaitable<void> RunCancellable(asio::awaitable<void> task, CancelToken token) {
  // A token may be cancelled on any thread. Emitted there, Asio's handler in
  // the slot would queue the emit to the loop with a pointer into the
  // signal, and the task may end (and this frame go) before it runs. So the
  // emit itself runs on the loop, and only while the task still runs; the
  // signal is shared with the queued emit.
  struct Bridge {
    asio::cancellation_signal signal;
    bool running = true;
  };
  auto bridge = std::make_shared<Bridge>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  CancelRegistration registration = token.OnCancel([bridge, executor] {
    asio::dispatch(executor, [bridge] {
      if (bridge->running) bridge->signal.emit(asio::cancellation_type::terminal);
    });
  });
  try {
    co_await asio::co_spawn(executor, std::move(task),
                            asio::bind_cancellation_slot(bridge->signal.slot(), asio::use_awaitable));
  } catch (...) {
    bridge->running = false;
    throw;
  }
  bridge->running = false;
}

struct TaskScope::State {
  explicit State(asio::any_io_executor executor) : executor(executor), idle(std::move(executor)) {}
  asio::any_io_executor executor;
  CancelSource source;
  bool stopping = false;
  // One signal per running task; std::list keeps their addresses stable.
  std::list<asio::cancellation_signal> signals;
  Event idle;
};

TaskScope::TaskScope(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {
  state_->idle.Set();
}

TaskScope::~TaskScope() {
  state_->source.Cancel();
  for (auto& signal : state_->signals) signal.emit(asio::cancellation_type::terminal);
}

void TaskScope::Spawn(std::string name, asio::awaitable<void> task) {
  if (state_->stopping) return;
  auto& signal = state_->signals.emplace_back();
  auto it = std::prev(state_->signals.end());
  state_->idle.Reset();
  asio::co_spawn(state_->executor, std::move(task),
                 asio::bind_cancellation_slot(
                     signal.slot(), [state = state_, it, name = std::move(name)](std::exception_ptr failure) {
                       if (failure) Report(name, failure);
                       // The finished task's frames may still reach its
                       // signal while this handler runs: release it later.
                       asio::post(state->executor, [state, it] {
                         state->signals.erase(it);
                         if (state->signals.empty()) state->idle.Set();
                       });
                     }));
}

CancelToken TaskScope::Token() const { return state_->source.Token(); }

size_t TaskScope::Running() const { return state_->signals.size(); }

asio::awaitable<void> TaskScope::Stop() {
  auto state = state_;
  state->stopping = true;
  state->source.Cancel();
  for (auto& signal : state->signals) signal.emit(asio::cancellation_type::terminal);
  // Waited without our own cancellation: a stop that gave up half-way would
  // leave tasks running against a service that is gone.
  while (!state->signals.empty()) {
    co_await asio::co_spawn(state->executor, state->idle.Wait(), asio::use_awaitable);
  }
}

}  // namespace drav
