#include "core/async/bounded_task.h"

#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace drav {

namespace asio = boost::asio;

namespace {

struct Watch {
  explicit Watch(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  bool finished = false;
};

}  // namespace

asio::awaitable<bool> BoundedTask::FinishedWithinAsync(asio::awaitable<void> task,
                                                        std::chrono::steady_clock::duration limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto watch = std::make_shared<Watch>(executor);
  watch->timer.expires_after(limit);
  // Started detached from our cancellation slot, so that cancelling this
  // wait leaves the task running.
  asio::co_spawn(executor, std::move(task), [watch](std::exception_ptr) {
    watch->finished = true;
    watch->timer.cancel();
  });
  if (!watch->finished) {
    boost::system::error_code ignored;
    co_await watch->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return watch->finished;
}

}  // namespace drav
