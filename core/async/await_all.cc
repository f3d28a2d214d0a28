#include "core/async/await_all.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/event.h"

namespace drav::await_all_detail {

namespace asio = boost::asio;

namespace {

// Shared with the tasks, which may outlive an abandoned wait.
struct Join {
  Join(const asio::any_io_executor& executor, size_t count) : all_ended(executor), failures(count), pending(count) {}
  Event all_ended;
  std::vector<std::exception_ptr> failures;
  size_t pending;
};

}  // namespace

asio::awaitable<void> AwaitAllErased(std::vector<asio::awaitable<void>> tasks) {
  if (tasks.empty()) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto join = std::make_shared<Join>(executor, tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) {
    asio::co_spawn(executor, std::move(tasks[i]), [join, i](std::exception_ptr failure) {
      join->failures[i] = failure;
      if (--join->pending == 0) join->all_ended.Set();
    });
  }
  // The tasks may use what the caller holds: the wait never ends before they
  // all did, whatever cancels the caller (the tasks carry their own tokens).
  co_await join->all_ended.Wait({}, Event::AsioCancellation::kIgnored);
  for (const std::exception_ptr& failure : join->failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace drav::await_all_detail
