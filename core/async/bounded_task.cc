/*
 * Runs a task apart from its caller and reports whether it ended within a limit. Running out of
 * time ends only the wait, and the shared event stays alive for a task that finishes later.
 */
#include "core/async/bounded_task.h"

#include <memory>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"
#include "core/async/spawn.h"

namespace drav {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> RunThenSet(asio::awaitable<void> task, std::shared_ptr<Event> finished) {
  // Setting the event in a destructor covers a task that throws as well as one that returns, so
  // "finished" does not mean "succeeded".
  struct SetOnExit {
    std::shared_ptr<Event> event;
    ~SetOnExit() { event->Set(); }
  } set_on_exit{std::move(finished)};
  co_await std::move(task);
}

}  // namespace

asio::awaitable<bool> BoundedTask::FinishedWithinAsync(std::string_view name, asio::awaitable<void> task,
                                                        std::chrono::nanoseconds limit, const Clock& clock) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto finished = std::make_shared<Event>(executor);
  // Spawned apart from this wait's cancellation, so that cancelling the wait
  // leaves the task running.
  Spawn(executor, name, RunThenSet(std::move(task), finished));
  if (finished->IsSet()) co_return true;
  TimeLimit time_limit = co_await TimeLimit::Start(clock, limit, CancelToken());
  co_return co_await finished->Wait(time_limit.Token());
}

}  // namespace drav
